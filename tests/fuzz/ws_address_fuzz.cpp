// The WebSocket client's address check: what passes has a host, a port in
// range, a path that starts with "/", and no byte that could break the opening
// request's lines.
#include <string>

#include "fuzz_check.hpp"
#include "net/websocket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  const auto target = ws::parse_url(fuzz::as_text(data, size));
  if (!target) return 0;
  FUZZ_CHECK(!target->host.empty(), "a host");
  const int port = std::stoi(target->port);
  FUZZ_CHECK(port >= 1 && port <= 65535, "a port in range");
  FUZZ_CHECK(target->path.starts_with("/"), "a path");
  for (const std::string* part : {&target->host, &target->host_header, &target->path}) {
    FUZZ_CHECK(ws::is_header_value(*part), "header-safe");
    FUZZ_CHECK(part->find(' ') == std::string::npos, "no blank in the request line");
  }
  FUZZ_CHECK(target->host_header.find('@') == std::string::npos, "no user info");
  FUZZ_CHECK(!target->host_header.ends_with(":"), "a written port is never empty");
  return 0;
}
