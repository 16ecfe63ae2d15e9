// The address check of the WebSocket client: the URL parser's reading, with the
// refusals of its own; apart from the Beast translation unit so that it builds
// quickly wherever it is needed on its own.
#include <algorithm>
#include <string>

#include "base/ascii.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace tavrine::ws {

Result<Target> parse_url(std::string_view url) {
  // What the URL parser would mend or allow but an opening handshake must not carry.
  Target t;
  if (starts_with_nocase(url, "wss://")) {
    t.tls = true;
  } else if (!starts_with_nocase(url, "ws://")) {
    return make_error("unsupported URL scheme (only ws:// and wss://)");
  }
  if (url.find('#') != std::string_view::npos) return make_error("URL with a fragment");
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return make_error("URL with a blank or control character");
  }
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?"), rest.size()));
  if (authority.find('@') != std::string_view::npos) return make_error("URL with user info");
  // A colon with no digits is a port left out by mistake, not the default.
  if (authority.ends_with(':')) return make_error("URL with an empty port");

  auto parsed = tavrine::parse_url(url);
  if (!parsed) return Error{parsed.error()};
  const Url& u = *parsed;
  if (u.port == 0) return make_error("URL with an invalid port");
  const bool bracketed = u.host.size() >= 2 && u.host.front() == '[';
  t.host = bracketed ? u.host.substr(1, u.host.size() - 2) : u.host;
  t.port = std::to_string(u.port_or_default().value_or(t.tls ? 443 : 80));
  t.host_header = u.port ? u.host + ":" + t.port : u.host;
  t.path = u.target();
  return t;
}

bool is_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace tavrine::ws
