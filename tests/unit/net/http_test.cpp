// The HTTPS client against a real TLS server on loopback.
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "fakes/fake_shell.hpp"
#include "update_server.hpp"

namespace tavrine {
namespace {

using http::Client;
using http::Request;
using http::RequestError;
using Kind = RequestError::Kind;

// A gate a server handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void enter_and_wait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class Http : public ::testing::Test {
 protected:
  Client client() const { return Client(Client::Options{server_.ca_file(), "tavrine-test"}); }
  Request get(const std::string& path) const {
    Request r;
    r.url = server_.url(path);
    return r;
  }

  testing::TempDir dir_;
  // Outlives the server, whose handler threads may still be leaving it.
  Gate gate_;
  peers::UpdateServer server_{dir_.path()};
};

TEST_F(Http, WholeBodiesAndStatusesAsServed) {
  server_.serve("/ok", {200, "hello", "text/plain"});
  server_.serve("/missing", {404, "gone", "text/plain"});
  server_.serve("/broken", {500, "", "text/plain"});
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const Case& c :
       {Case{"/ok", 200, "hello"}, Case{"/missing", 404, "gone"}, Case{"/broken", 500, ""}}) {
    auto r = client().send(get(c.path));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status(), c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  auto r = client().send(get("/ok"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.header("CONTENT-type").value_or(""), "text/plain");
  EXPECT_FALSE(r->head.header("x-absent").has_value());
  EXPECT_EQ(server_.last_headers("/ok").find("User-Agent")->second, "tavrine-test");
}

TEST_F(Http, PostJsonSendsBodyAndHeadersWithoutExpect) {
  std::mutex mu;
  std::string seen_body, seen_type, seen_token, seen_method;
  bool saw_expect = true;
  server_.handle("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen_method = req.method;
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    seen_token = req.get_header_value("X-Token");
    saw_expect = req.has_header("Expect");
    res.set_content(R"({"ok":true})", "application/json");
  });
  // Large enough that curl would otherwise ask for "100 Continue" first.
  const std::string body = "{\"b64\":\"" + std::string(2 << 20, 'A') + "\"}";
  auto r = client().send(http::post_json(server_.url("/echo"), body, {{"X-Token", "t0"}}));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, body);
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_token, "t0");
  EXPECT_FALSE(saw_expect);
}

TEST_F(Http, StreamedBodyArrivesInChunksAfterTheHead) {
  const std::vector<std::string> chunks = {"data: one\n", "data: two\n", "data: three\n"};
  server_.handle("/stream", [chunks](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("text/event-stream",
                                     [chunks, next](size_t, httplib::DataSink& sink) {
                                       if (*next < chunks.size()) {
                                         sink.write(chunks[*next].data(), chunks[*next].size());
                                         ++*next;
                                       } else {
                                         sink.done();
                                       }
                                       return true;
                                     });
  });
  std::vector<std::string> events;
  http::StreamHandlers h;
  h.on_head = [&](const http::ResponseHead& head) {
    events.push_back("head " + std::to_string(head.status));
    return true;
  };
  h.on_chunk = [&](std::string_view chunk) {
    events.push_back(std::string(chunk));
    return true;
  };
  auto r = client().stream(get("/stream"), h);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 201);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "head 201");
  std::string joined;
  for (size_t i = 1; i < events.size(); ++i) joined += events[i];
  EXPECT_EQ(joined, "data: one\ndata: two\ndata: three\n");

  // Either handler can stop the exchange.
  http::StreamHandlers stop_at_head{[](const http::ResponseHead&) { return false; }, {}};
  EXPECT_EQ(client().stream(get("/stream"), stop_at_head).error().kind, Kind::Aborted);
  http::StreamHandlers stop_at_chunk{{}, [](std::string_view) { return false; }};
  EXPECT_EQ(client().stream(get("/stream"), stop_at_chunk).error().kind, Kind::Aborted);
}

TEST_F(Http, LimitsEndTheRequestWithTheirKind) {
  server_.handle("/slow", [this](const httplib::Request&, httplib::Response& res) {
    gate_.enter_and_wait();
    res.set_content("late", "text/plain");
  });
  server_.serve("/big", {200, std::string(10'000, 'b'), "application/octet-stream"});

  auto slow = get("/slow");
  slow.timeout = std::chrono::milliseconds(200);
  auto timed_out = client().send(slow);
  gate_.release();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(http::is_timeout_error(timed_out.error()));
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  EXPECT_TRUE(timed_out.error().text.starts_with("timed out waiting for " + host + ": "))
      << timed_out.error().text;

  auto big = get("/big");
  big.max_body_bytes = 9'999;
  auto too_large = client().send(big);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, Kind::TooLarge);
  EXPECT_FALSE(http::is_timeout_error(too_large.error()));
  big.max_body_bytes = 10'000;
  EXPECT_TRUE(client().send(big).ok());
}

TEST_F(Http, StopTokenCancelsARunningRequest) {
  server_.handle("/hang", [this](const httplib::Request&, httplib::Response& res) {
    gate_.enter_and_wait();
    res.set_content("late", "text/plain");
  });
  std::stop_source stop;
  auto req = get("/hang");
  req.stop = stop.get_token();
  auto running = std::async(std::launch::async, [&] { return client().send(req); });
  gate_.wait_entered();
  stop.request_stop();
  auto r = running.get();
  gate_.release();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  EXPECT_EQ(r.error().text, "request to " + server_.url("/hang") + " was cancelled");
}

TEST_F(Http, TrustSchemesAndConnectionsAreChecked) {
  server_.serve("/ok", {200, "hello", "text/plain"});
  server_.handle("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/ok");
  });
  testing::TempDir other_dir;
  peers::UpdateServer other(other_dir.path());  // its CA does not vouch for server_

  struct Case {
    std::string name;
    Client client;
    Request request;
    Kind kind;
    std::string text;  // how the error text begins
  };
  Request https_only = get("/ok");
  https_only.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/ok";
  https_only.https_only = true;
  Request downgrade = get("/to-http");
  downgrade.follow_redirects = true;
  downgrade.https_only = true;
  Request closed;
  closed.url = "https://127.0.0.1:1/x";

  // Each text says first what went wrong, then where.
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  const std::string untrusted = "the secure connection to " + host + " failed: ";
  const Case cases[] = {
      {"system trust store", Client(), get("/ok"), Kind::Tls, untrusted},
      {"another CA", Client(Client::Options{other.ca_file(), "t"}), get("/ok"), Kind::Tls,
       untrusted},
      {"plain http refused", client(), https_only, Kind::Refused, "request to http://" + host},
      {"redirect to http refused", client(), downgrade, Kind::Refused,
       "the request to " + host + " was refused: "},
      {"nobody listening", client(), closed, Kind::Connect,
       "cannot connect to 127.0.0.1:1: Connection refused"},
  };
  for (const Case& c : cases) {
    auto r = c.client.send(c.request);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << c.name << ": " << r.error().text;
  }
  EXPECT_EQ(server_.hits("/ok"), 0);
  EXPECT_TRUE(client().send(get("/ok")).ok());
}

TEST(HttpText, RedactedUrlKeepsNoSecrets) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"https://h.example/p/q", "https://h.example/p/q"},
        Case{"https://user:pw@h.example:8443/p?token=s#f", "https://h.example:8443/p"},
        Case{"https://h.example?key=1", "https://h.example"},
        Case{"https://user:pw@[::1", "https://[::1"}, Case{"not a url?secret", "not a url"}}) {
    EXPECT_EQ(http::redacted_url(c.in), c.out) << c.in;
  }
}

TEST(StatusReasonTest, StandardPhrasesAndTheUnknownOnes) {
  EXPECT_EQ(http::status_with_reason(404), "404 Not Found");
  EXPECT_EQ(http::status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_with_reason(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(http::status_with_reason(600), "600 <unknown status code>");
}

}  // namespace
}  // namespace tavrine
