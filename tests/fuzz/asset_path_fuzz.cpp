// A page request's path through the shell's serving rules and the asset table
// (the unit tests' fixture table): whatever is asked, the answer is a file of
// the table, served whole, or nothing only when the table has no index page.
#include <set>
#include <string>

#include "context/page_serving.hpp"
#include "fuzz_check.hpp"

namespace tavrine {
const AssetTable& fixture_assets();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  const AssetTable& table = fixture_assets();
  static const std::set<std::string_view> paths = [&] {
    std::set<std::string_view> all;
    for (const auto& r : table.path_map.records) all.insert(r.path);
    return all;
  }();
  const std::string_view requested = fuzz::as_text(data, size);

  const auto direct = lookup_asset(table, requested);
  FUZZ_CHECK(!direct || paths.contains(requested), "a lookup finds only a table path");

  const auto served = serve_asset(table, strip_query_and_fragment(requested));
  FUZZ_CHECK(served.has_value(), "every request lands on a page");
  FUZZ_CHECK(paths.contains(served->lookup_path), "the answer is a file of the table");
  const auto file = lookup_asset(table, served->lookup_path);
  FUZZ_CHECK(file && *file == served->body, "served whole");
  FUZZ_CHECK(!served->content_type.empty(), "with a content type");

  const std::string normal = normalized_lookup_path(percent_decode(requested));
  FUZZ_CHECK(normal.starts_with("/"), "a table path begins with /");
  return 0;
}
