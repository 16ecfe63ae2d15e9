#pragma once
// Absolute URLs: the update manifest address, the realtime service, the
// development-server address. Parsing follows the browsers' rules for the
// parts this program meets; no base URL, so a relative reference is an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrine {

struct Url {
  std::string scheme;                   // lower case, without ':'
  bool has_authority = true;            // false for "mailto:x" and the like
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::string host;                     // lower case; an IPv6 literal keeps its brackets
  std::optional<uint16_t> port;         // absent when not given or the scheme's default
  std::string path;                     // percent-encoded; "/" at least for http(s) and ws(s)
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The given port, else the scheme's default (http 80, https 443, ws 80, wss 443).
  std::optional<uint16_t> port_or_default() const;
  // Path and query, as an HTTP request target.
  std::string target() const;
  // The serialised URL.
  std::string str() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The default port of a scheme, or nothing for a scheme without one.
std::optional<uint16_t> default_port(std::string_view scheme);

Result<Url> parse_url(std::string_view text);

}  // namespace tavrine
