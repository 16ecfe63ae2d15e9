/*
 * Turns a page request into a decompressed file and its content type. The request path is decoded
 * and cleaned into one table path, which heads a short list of candidates tried in order against
 * the asset table. The first candidate that yields bytes wins, and its content type comes from
 * those bytes or, failing that, from the winning path's extension. Queries and fragments must be
 * stripped before a path gets here. Nothing is kept between requests.
 */
#include "context/page_serving.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/ascii.hpp"

namespace tavrine {
namespace {

bool starts_with(std::span<const uint8_t> body, std::string_view signature) {
  return body.size() >= signature.size() &&
         std::memcmp(body.data(), signature.data(), signature.size()) == 0;
}

// An HTML document may open with a byte-order mark and white space before its tag.
bool looks_like_html(std::span<const uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t start = text.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  for (std::string_view tag : {std::string_view("<!doctype html"), std::string_view("<html")}) {
    if (!starts_with_nocase(text, tag)) continue;
    // "<htmlx" is some other tag.
    if (text.size() == tag.size()) return true;
    const char next = text[tag.size()];
    if (next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '\f')
      return true;
  }
  return false;
}

// The order matters little among the binary signatures, which exclude one another; the HTML test
// runs last because it has to scan past white space.
std::optional<std::string_view> type_by_signature(std::span<const uint8_t> body) {
  if (starts_with(body, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(body, "wOF2") || starts_with(body, "wOFF")) return "application/font-woff";
  if (starts_with(body, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(body, "GIF87a") || starts_with(body, "GIF89a")) return "image/gif";
  // "WEBP" sits at offset 8, after "RIFF" and four further bytes, so 12 bytes must exist before
  // memcmp may read there.
  if (body.size() >= 12 && starts_with(body, "RIFF") &&
      std::memcmp(body.data() + 8, "WEBP", 4) == 0)
    return "image/webp";
  if (looks_like_html(body)) return "text/html";
  return std::nullopt;
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array<ExtensionType, 24> kExtensionTypes = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "application/font-woff"},
    {"woff", "application/font-woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"bin", "application/octet-stream"},
}};

}  // namespace

std::string_view strip_query_and_fragment(std::string_view path_and_query) {
  // Without a '?' or '#' the search gives npos, and substr then returns the whole input. The
  // result is a view, so the caller's text must outlive it.
  return path_and_query.substr(0, path_and_query.find_first_of("?#"));
}

std::string normalized_lookup_path(std::string_view request_path) {
  // One trailing slash goes before decoding; a slash that decoding produces is dropped later as an
  // empty segment.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded = percent_decode(request_path);
  std::string_view path = decoded;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";

  std::string lookup = "/";
  size_t pos = 0;
  // For "a//b" the segments end at 1, 2 and 4: "a" is added, the empty one skipped, "b" added,
  // giving "/a/b". The step to end + 1 is what carries `pos` past the size and ends the loop.
  while (pos <= path.size()) {
    const size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) {
      if (lookup.size() > 1) lookup.push_back('/');
      lookup.append(path.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return lookup;
}

std::string content_type_for(std::string_view path, std::span<const uint8_t> body) {
  if (const auto by_content = type_by_signature(body)) return std::string(*by_content);

  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
  for (const ExtensionType& e : kExtensionTypes) {
    if (e.extension == extension) return std::string(e.type);
  }
  return "text/html";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string lookup = normalized_lookup_path(request_path);
  // "/hud" tries "/hud", "/hud.html", "/hud/index.html" and then "/index.html".
  const std::array<std::string, 4> candidates = {lookup, lookup + ".html", lookup + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    // A file whose stream fails to decode also gives nothing, so the next candidate is tried.
    if (auto body = lookup_asset(table, candidate)) {
      ServedAsset served;
      // The type follows the candidate that answered, not the request, and must be worked out
      // before the body is moved away.
      served.content_type = content_type_for(candidate, *body);
      served.body = std::move(*body);
      served.lookup_path = candidate;
      return served;
    }
  }
  return std::nullopt;
}

}  // namespace tavrine
