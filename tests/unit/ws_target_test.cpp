/*
 * Checks how a WebSocket URL is split into the parts needed to connect: TLS or not, host, port,
 * Host header and request path. One table holds addresses that parse, the other those refused,
 * each with its exact error.
 */
#include <gtest/gtest.h>

#include "platform/websocket.hpp"

namespace tavrine {
namespace {

TEST(WsTarget, AddressesLeadWhereTheySay) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* path;
  };
  // The scheme is matched in any case and supplies port 443 or 80 when none is given. An IPv6 host
  // loses its brackets for connecting but keeps them in the header, which omits a defaulted port.
  // A query without a path gains a leading slash.
  const Case cases[] = {
      {"wss://api.example.com/v1/realtime?intent=transcription", true, "api.example.com", "443",
       "api.example.com", "/v1/realtime?intent=transcription"},
      {"WS://127.0.0.1:9001", false, "127.0.0.1", "9001", "127.0.0.1:9001", "/"},
      {"ws://h?x=1", false, "h", "80", "h", "/?x=1"},
      {"wss://[::1]:8443/rt", true, "::1", "8443", "[::1]:8443", "/rt"},
      {"ws://[::1]/", false, "::1", "80", "[::1]", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = ws::parse_url(c.url);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->host_header, c.host_header);
    EXPECT_EQ(t->path, c.path);
  }
}

// A colon with nothing after it is a port left out by mistake, with or without
// brackets: it must not quietly become the scheme's default.
TEST(WsTarget, BadAddressesAreRefusedWithTheirReason) {
  struct Case {
    const char* url;
    const char* error;
  };
  // Ports 0 and 65536 lie just outside the valid range, 1 to 65535.
  const Case cases[] = {
      {"https://h/", "unsupported URL scheme (only ws:// and wss://)"},
      {"ws://h:/", "URL with an empty port"},
      {"wss://[::1]:", "URL with an empty port"},
      {"wss://[::1]:/v1/realtime", "URL with an empty port"},
      {"ws://[::1]x/", "URL with an invalid port"},
      {"ws://[::1:80/", "URL with an unclosed IPv6 address"},
      {"ws://[]:80/", "URL without a host"},
      {"ws://h:0/", "URL with an invalid port"},
      {"ws://h:65536/", "URL with an invalid port"},
      {"ws://u@h/", "URL with user info"},
      {"ws://h/#f", "URL with a fragment"},
      {"ws://h/a b", "URL with a blank or control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = ws::parse_url(c.url);
    // If a bad address parses after all, the message shows the host and port it produced.
    ASSERT_FALSE(t.ok()) << t->host << " port " << t->port;
    EXPECT_EQ(t.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrine
