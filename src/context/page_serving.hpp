#pragma once
// How the shell answers a page request from the asset table: path
// normalisation, the fallbacks that make every request land on a page, and
// the content type of the answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"  // percent_decode, which requests are decoded with
#include "context/asset_table.hpp"

namespace tavrine {

struct ServedAsset {
  std::vector<uint8_t> body;  // decompressed file
  std::string content_type;
  std::string lookup_path;  // the table path that answered, e.g. "/hud.html"
};

// The path part of "path?query#fragment".
std::string_view strip_query_and_fragment(std::string_view path_and_query);

// The table path a request path (query and fragment already stripped) looks up
// first: "/" and "" give "/index.html", "/a//b/" gives "/a/b".
std::string normalized_lookup_path(std::string_view request_path);

// Content signature first (PNG, WOFF, WOFF2, an HTML document), then the
// path's extension; no extension is binary, an unknown one is a page.
std::string content_type_for(std::string_view path, std::span<const uint8_t> body);

// The answer to a request: the lookup path, then with ".html", then with
// "/index.html", then "/index.html". Nothing only when even "/index.html" is
// missing from the table.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace tavrine
