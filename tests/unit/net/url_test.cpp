#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrine {
namespace {

struct GoodUrl {
  const char* input;
  const char* scheme;
  const char* host;
  std::optional<uint16_t> port;  // as stored: the scheme's default is dropped
  std::optional<uint16_t> effective_port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  const char* serialised;
};

TEST(ParseUrl, AcceptsAndNormalises) {
  // clang-format off
  const GoodUrl cases[] = {
      {"http://localhost:1420/", "http", "localhost", 1420, 1420, "/", {}, {},
       "http://localhost:1420/"},
      {"HTTPS://Updates.Example.COM/downloads/latest.json?x=1#top", "https",
       "updates.example.com", {}, 443, "/downloads/latest.json", "x=1", "top",
       "https://updates.example.com/downloads/latest.json?x=1#top"},
      {"https://h:443/a", "https", "h", {}, 443, "/a", {}, {}, "https://h/a"},
      {"http://h:80", "http", "h", {}, 80, "/", {}, {}, "http://h/"},
      {"ws://127.0.0.1:9001/rt?k=v", "ws", "127.0.0.1", 9001, 9001, "/rt", "k=v", {},
       "ws://127.0.0.1:9001/rt?k=v"},
      {"wss://[::1]:8443/", "wss", "[::1]", 8443, 8443, "/", {}, {}, "wss://[::1]:8443/"},
      {"wss://[2001:DB8::ffff:192.0.2.1]/", "wss", "[2001:db8::ffff:192.0.2.1]", {}, 443, "/",
       {}, {}, "wss://[2001:db8::ffff:192.0.2.1]/"},
      {"http://h:/p", "http", "h", {}, 80, "/p", {}, {}, "http://h/p"},
      {"http://h/a/./b/../c/..", "http", "h", {}, 80, "/a/", {}, {}, "http://h/a/"},
      {"http:\\\\h\\a\\b", "http", "h", {}, 80, "/a/b", {}, {}, "http://h/a/b"},
      {"  http://h/a b?c d#e f\n", "http", "h", {}, 80, "/a%20b", "c%20d", "e%20f",
       "http://h/a%20b?c%20d#e%20f"},
      {"http://h/p#a?b", "http", "h", {}, 80, "/p", {}, "a?b", "http://h/p#a?b"},
      {"http://h/?", "http", "h", {}, 80, "/", "", {}, "http://h/?"},
      {"http://h/%7e", "http", "h", {}, 80, "/%7e", {}, {}, "http://h/%7e"},
      {"file:///tmp/x", "file", "", {}, {}, "/tmp/x", {}, {}, "file:///tmp/x"},
      {"mailto:someone@example.com", "mailto", "", {}, {}, "someone@example.com", {}, {},
       "mailto:someone@example.com"},
      // No host and a path of empty segments: written with "/." so it reads back as a path.
      {"s:/.//x", "s", "", {}, {}, "//x", {}, {}, "s:/.//x"},
      {"tavrine://localhost/index.html", "tavrine", "localhost", {}, {}, "/index.html", {}, {},
       "tavrine://localhost/index.html"},
  };
  // clang-format on
  for (const GoodUrl& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->port_or_default(), c.effective_port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->str(), c.serialised);
    // The serialised form parses back to the same URL.
    auto again = parse_url(url->str());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *url);
  }
}

TEST(ParseUrl, KeepsUserinfoOutOfTheHost) {
  auto url = parse_url("https://user:p%40ss@example.com:8443/x");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->str(), "https://user:p%40ss@example.com:8443/x");
}

TEST(ParseUrl, TargetIsPathAndQuery) {
  EXPECT_EQ(parse_url("wss://h/v1/realtime?model=x#f")->target(), "/v1/realtime?model=x");
  EXPECT_EQ(parse_url("https://h")->target(), "/");
}

TEST(ParseUrl, RejectsWithReason) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"/downloads/latest.json", "relative URL without a base"},
      {"updates.example.com", "relative URL without a base"},
      {"://h/", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"ht tp://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:12a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://h:1:2/", "invalid port number"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa<mple/", "invalid domain character"},
      {"http://exa%25mple/", "invalid domain character"},
      {"http://bücher.example/", "invalid international domain name"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[12345::]/", "invalid IPv6 address"},
      {"http://[::g]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3/", "invalid IPv4 address"},
      {"http://01.2.3.4/", "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_FALSE(url.ok()) << url->str();
    EXPECT_EQ(url.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrine
