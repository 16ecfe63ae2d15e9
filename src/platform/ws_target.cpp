// The address check of the WebSocket client, apart from the Beast translation
// unit so that it builds quickly wherever it is needed on its own.
#include <algorithm>
#include <string>

#include "platform/ascii.hpp"
#include "platform/websocket.hpp"

namespace tavrine::ws {

Result<Target> parse_url(std::string_view url) {
  Target t;
  std::string_view rest;
  if (starts_with_nocase(url, "wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (starts_with_nocase(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return make_error("unsupported URL scheme (only ws:// and wss://)");
  }
  if (rest.find('#') != std::string_view::npos) return make_error("URL with a fragment");
  // With neither a slash nor a question mark the search gives npos, and min turns that into the
  // whole rest.
  const size_t auth_end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return make_error("URL with user info");
  if (authority.empty()) return make_error("URL without a host");
  // Covers the whole URL, path and query included, so no line break gets through in any part. The
  // cast keeps bytes from 0x80 up from looking negative and being refused.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return make_error("URL with a blank or control character");
  }

  std::string_view host = authority;
  std::string_view port;
  bool port_colon = false;  // a port was written, perhaps as nothing
  // Brackets come first because the colons inside an IPv6 address would otherwise be taken for the
  // one before the port.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return make_error("URL with an unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error("URL with an invalid port");
      port_colon = true;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_colon = true;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return make_error("URL without a host");
  // A colon with no digits is a port left out by mistake, not the default.
  if (port_colon && port.empty()) return make_error("URL with an empty port");
  if (!port.empty()) {
    // At most five digits reach stoi, so it can neither throw nor overflow; "99999" gets this far
    // and fails the range check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return make_error("URL with an invalid port");
    const int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return make_error("URL with an invalid port");
  }
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.host_header = std::string(authority);
  t.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  return t;
}

// Refuses CR and LF, which would end the header line early, and the other control characters
// except tab. Bytes from 0x80 up and an empty value pass.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace tavrine::ws
