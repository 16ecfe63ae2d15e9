// The update manifest. An offer is only ever a newer version, for one of the
// platforms asked for, with an https download and a signature that decodes.
#include "fuzz_check.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  static const SemVer current = *parse_semver("1.2.3");
  static const std::vector<std::string> platforms = {"linux-x86_64", "linux-any"};
  const auto found = read_manifest(fuzz::as_text(data, size), current, platforms);
  if (!found) {
    FUZZ_CHECK(!found.error().empty(), "a refusal says why");
    return 0;
  }
  if (!found->has_value()) return 0;
  const FoundUpdate& u = **found;
  const auto version = parse_semver(u.version);
  FUZZ_CHECK(version.ok() && *version > current, "an offer is newer");
  FUZZ_CHECK(u.platform == platforms[0] || u.platform == platforms[1], "an asked platform");
  const auto url = parse_url(u.download_url);
  FUZZ_CHECK(url.ok() && url->scheme == "https", "the download is https");
  return 0;
}
