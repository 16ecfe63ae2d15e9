// The URL parser: a URL that parses is written out in a form that parses to
// the same URL and is written out the same again.
#include "fuzz_check.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  const auto url = parse_url(fuzz::as_text(data, size));
  if (!url) return 0;
  const std::string written = url->str();
  const auto again = parse_url(written);
  FUZZ_CHECK(again.ok(), "a written URL parses");
  FUZZ_CHECK(*again == *url, "a written URL parses to the same URL");
  FUZZ_CHECK(again->str() == written, "writing is stable");
  FUZZ_CHECK(!url->port || url->port != default_port(url->scheme), "a default port is dropped");
  const std::string target = url->target();
  if (url->scheme == "http" || url->scheme == "https" || url->scheme == "ws" ||
      url->scheme == "wss") {
    FUZZ_CHECK(target.starts_with("/"), "an HTTP target is a path");
  }
  for (const char c : written) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f, "no control character");
    // Browsers keep a blank inside an opaque path ("mailto:a b"), nowhere else.
    FUZZ_CHECK(u != 0x20 || !url->has_authority, "no blank where there is a host");
  }
  return 0;
}
