/*
 * Splits an address into a Url and writes it back as text, reading it much as browsers do.
 * parse_url cleans the input, reads the scheme, cuts the fragment and query off the end, then
 * passes the host part to parse_authority and the rest to parse_path. The scheme steers the
 * details: for the special ones a backslash counts as a slash, and host names are decoded,
 * lower-cased and checked. Components are stored already encoded, so str and target only join
 * them. A failing step returns an error in place of a partly filled Url.
 */
#include "net/url.hpp"

#include <string>
#include <vector>

#include "base/ascii.hpp"

namespace tavrine {
namespace {

// Plain ASCII ranges, independent of the locale; bytes from 0x80 up are neither letters nor
// digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Compares exactly, so the scheme must already be lower-cased, as parse_url does while reading it.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Each component has its own set, because a character that is plain in one divides another: '/' is
// left alone in a query but encoded in user info.
enum class EncodeSet { Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so text that is already encoded passes unchanged: "a%20b" does not
// become "a%2520b".
bool needs_encoding(unsigned char c, EncodeSet set) {
  // This also catches the bytes of UTF-8 sequences, each encoded on its own: 0xC3 0xA9 becomes
  // "%C3%A9".
  if (c < 0x20 || c >= 0x7F) return true;
  if (set == EncodeSet::Control) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  switch (set) {
    case EncodeSet::Control:
      return false;
    case EncodeSet::Fragment:
      return c == '`';
    case EncodeSet::Query:
      return c == '#';
    case EncodeSet::SpecialQuery:
      return c == '#' || c == '\'';
    case EncodeSet::Path:
      return c == '#' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == '#' || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' ||
             c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
             c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    // The unsigned type keeps the shift and the table index in range for bytes above 0x7F.
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// str writes the host as it is stored, so a character that could be read back as a divider must
// not get into it.
bool forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Runs on decoded text, so a '%' still present, as after decoding "%2541" to "%41", is refused.
bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

Result<void> check_ipv4(std::string_view host) {
  const Error bad = make_error("invalid IPv4 address");
  int parts = 0;
  size_t j = 0;
  while (true) {
    size_t k = j;
    while (k < host.size() && is_digit(host[k])) ++k;
    // The length check comes before stoi, which therefore sees one to three digits and cannot
    // overflow.
    if (k == j || k - j > 3 || (k - j > 1 && host[j] == '0')) return bad;
    if (std::stoi(std::string(host.substr(j, k - j))) > 255) return bad;
    ++parts;
    if (k == host.size()) break;
    if (host[k] != '.') return bad;
    j = k + 1;
  }
  if (parts != 4) return bad;
  return {};
}

// Validates the text between the brackets and lower-cases it.
Result<std::string> parse_ipv6(std::string_view in) {
  // Groups are counted, not converted, so "2001:DB8::1" becomes "2001:db8::1" but zeros are not
  // shortened; two spellings of one address stay different.
  const Error bad = make_error("invalid IPv6 address");
  std::string out;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (in.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  } else if (!in.empty() && in[0] == ':') {
    return bad;
  }
  while (i < in.size()) {
    // Up to five digits are read, so that a group of five is caught as too long by the check
    // below.
    size_t start = i;
    while (i < in.size() && is_hex(in[i]) && i - start < 5) ++i;
    if (i < in.size() && in[i] == '.') {
      // A trailing dotted IPv4 part stands for two groups.
      if (!check_ipv4(in.substr(start))) return bad;
      groups += 2;
      i = in.size();
      break;
    }
    if (i == start || i - start > 4) return bad;
    ++groups;
    if (i == in.size()) break;
    if (in[i] != ':') return bad;
    ++i;
    if (i < in.size() && in[i] == ':') {
      if (compressed) return bad;
      compressed = true;
      ++i;
    } else if (i == in.size()) {
      return bad;  // a single trailing ':'
    }
  }
  // "::" has to stand for at least one group, so at most seven may be written beside it; without
  // it all eight are needed.
  if (compressed ? groups > 7 : groups != 8) return bad;
  for (char c : in) out += ascii_lower(c);
  return out;
}

// A host made of digits and dots only must be a dotted-quad IPv4 address.
bool looks_numeric(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  for (char c : last) {
    if (!is_digit(c)) return false;
  }
  return true;
}

Result<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return make_error("invalid IPv6 address");
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return Error{v6.error()};
    return "[" + *v6 + "]";
  }
  // For other schemes the host is opaque: its case and its percent sequences are kept.
  if (!special) {
    for (char c : in) {
      if (forbidden_host_char(c)) return make_error("invalid domain character");
    }
    std::string out;
    append_encoded(out, in, EncodeSet::Control);
    return out;
  }
  // Decoding comes before the checks, so "%2F" is judged as the '/' it stands for and refused,
  // while "ex%41mple.com" becomes "example.com".
  std::string domain = percent_decode(in);
  std::string out;
  out.reserve(domain.size());
  for (char c : domain) {
    // Nothing is converted to Punycode here; an international name must arrive in its ASCII form.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return make_error("invalid international domain name");
    }
    if (forbidden_domain_char(c)) return make_error("invalid domain character");
    out += ascii_lower(c);
  }
  if (out.empty()) return make_error("empty host");
  if (looks_numeric(out)) {
    if (auto v4 = check_ipv4(out); !v4) return Error{v4.error()};
  }
  return out;
}

// Parses the path text, resolving "." and ".." segments as browsers do.
std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  bool absolute = !in.empty() && (in[0] == '/' || (special && in[0] == '\\'));
  if (absolute) in.remove_prefix(1);
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  auto lowered = [](std::string_view s) {
    std::string r;
    for (char c : s) r += ascii_lower(c);
    return r;
  };
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < in.size() && !is_sep(in[j])) ++j;
    std::string_view seg = in.substr(i, j - i);
    bool last = j >= in.size();
    std::string l = lowered(seg);
    // Percent-encoded dots count as dots. At the root ".." has nothing to remove. As the last
    // segment it leaves an empty one, which keeps the closing slash: "/a/b/.." gives "/a/".
    if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (l == "." || l == "%2e") {
      if (last) segments.emplace_back();
    } else {
      std::string s;
      append_encoded(s, seg, EncodeSet::Path);
      segments.push_back(std::move(s));
    }
    if (last) break;
    i = j + 1;
  }
  std::string out;
  // An empty path stays empty for a scheme that is not special; for a special one the same single
  // empty segment is written as "/".
  if (!absolute && segments.size() == 1 && segments[0].empty() && !special) return out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

Result<void> parse_authority(std::string_view auth, bool special, bool file, Url& url) {
  // The last '@' divides, and the first ':' before it separates name from password: "a@b:c:d@host"
  // gives the user "a%40b" and the password "c%3Ad".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    auto colon = info.find(':');
    append_encoded(url.username, info.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      append_encoded(url.password, info.substr(colon + 1), EncodeSet::Userinfo);
    }
  }
  // The host ends at the first ':' outside brackets.
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    if (auth[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = auth.substr(0, colon);
  if (host.empty()) {
    if (special && !file) return make_error("empty host");
    if (colon != std::string_view::npos || !url.username.empty() || !url.password.empty()) {
      return make_error("empty host");
    }
    return {};
  }
  auto h = parse_host(host, special);
  if (!h) return Error{h.error()};
  url.host = std::move(*h);
  // For files localhost means the same as no host, so both spellings are stored alike.
  if (file && url.host == "localhost") url.host.clear();
  if (colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    if (!port.empty()) {
      if (file) return make_error("invalid port number");
      uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return make_error("invalid port number");
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps value at 655359 or less, so even a very long port cannot
        // overflow it.
        if (value > 65535) return make_error("invalid port number");
      }
      if (default_port(url.scheme) != value) url.port = static_cast<uint16_t>(value);
    }
  }
  return {};
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

// The form used in an HTTP request line: the fragment is left out because it is not sent to
// servers. A query that is present but empty still writes its '?'.
std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

// Example for a path without an authority: "web:/.//x" is stored with the path "//x", and the "/."
// added below restores the same text.
std::string Url::str() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Written as it is, such a path would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  // Browsers drop surrounding blanks and controls, and any tab or newline inside.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view in = input;

  Url url;
  size_t colon = 0;
  if (in.empty() || !is_alpha(in[0])) return make_error("relative URL without a base");
  // "localhost:80" passes this loop and yields the scheme "localhost" with the opaque path "80",
  // while "host/path" fails at its '/'.
  while (colon < in.size() && in[colon] != ':') {
    char c = in[colon];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return make_error("relative URL without a base");
    }
    url.scheme += ascii_lower(c);
    ++colon;
  }
  if (colon == in.size()) return make_error("relative URL without a base");
  in.remove_prefix(colon + 1);

  // The fragment and the query come off the end first; neither may hold the other's mark.
  if (auto hash = in.find('#'); hash != std::string_view::npos) {
    // Cutting here first leaves a later '?' to the fragment: "?a#b?c" has the query "a" and the
    // fragment "b?c". emplace keeps an empty fragment distinct from none.
    url.fragment.emplace();
    append_encoded(*url.fragment, in.substr(hash + 1), EncodeSet::Fragment);
    in = in.substr(0, hash);
  }
  const bool special = is_special(url.scheme);
  const bool file = url.scheme == "file";
  if (auto q = in.find('?'); q != std::string_view::npos) {
    url.query.emplace();
    append_encoded(*url.query, in.substr(q + 1),
                   special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    in = in.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && !file) {
    while (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
  } else if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
    in.remove_prefix(2);
  } else {
    url.has_authority = file;
    if (file) {
      url.path = parse_path(in, true);
    } else if (!in.empty() && in[0] == '/') {
      url.path = parse_path(in, false);
    } else {
      // An opaque path ("mailto:a@b"): kept as written, controls encoded.
      append_encoded(url.path, in, EncodeSet::Control);
    }
    if (file && url.path.empty()) url.path = "/";
    return url;
  }

  // The query and fragment are already cut off, so the authority runs to the first slash or to the
  // end.
  size_t end = 0;
  while (end < in.size() && !is_slash(in[end])) ++end;
  if (auto r = parse_authority(in.substr(0, end), special, file, url); !r) return Error{r.error()};
  url.path = parse_path(in.substr(end), special);
  if (special && url.path.empty()) url.path = "/";
  return url;
}

}  // namespace tavrine
