#pragma once
// The engine backend peer: a cpp-httplib server on 127.0.0.1, plain HTTP or TLS
// with a CA made for this server alone. Every path is scripted per test: a reply
// (status, body whole or in timed pieces, a slow head, silence, a dropped or
// broken connection) or a handler of its own. Every request is recorded.
//
// Typical paths: "/functions/v1/transcribe", "/functions/v1/finalize",
// "/functions/v1/stt-session"; the peer knows none of them in particular.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrine::peers {

// One part of a body sent chunked: wait `delay`, then write `bytes` and flush.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

// A scripted answer to one request.
struct EngineReply {
  int status = 200;
  std::string content_type = "application/json";
  // Sent whole with a Content-Length when `pieces` is empty.
  std::string body;
  // When not empty: a chunked body of these pieces, in order.
  std::vector<Piece> pieces;
  // After the pieces, cut the connection instead of ending the body.
  bool break_after_pieces = false;
  // Waited before the head is written.
  std::chrono::milliseconds head_delay{0};
  // Close the connection without writing anything (after head_delay).
  bool drop = false;
  // Write nothing and hold the connection open until the server stops,
  // release_silent() is called or the client lets the connection go (counted
  // by abandoned()).
  bool silent = false;
  // Extra response headers.
  std::vector<std::pair<std::string, std::string>> headers;

  // Status with a JSON body.
  static EngineReply json(int status, std::string body);
  // Status with a body that is not JSON.
  static EngineReply text(int status, std::string body);
  // A 200 chunked text body of these pieces.
  static EngineReply chunked(std::vector<Piece> pieces, bool break_after = false);
};

// One request as the peer saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const;
  // The names of every header sent, in ascending order (case-insensitive).
  std::vector<std::string> header_names() const;
};

// What a JSON POST carries when it adds no header of its own beside its
// content type: the client library's standard ones only.
inline const std::vector<std::string> kBareJsonPost = {"Accept", "Content-Length", "Content-Type",
                                                       "Host"};

class EngineServer {
 public:
  struct Options {
    bool tls = false;
    // Where the TLS variant writes ca.pem; a fresh temporary folder when empty.
    std::filesystem::path ca_dir;
  };

  EngineServer();
  explicit EngineServer(Options options);
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}": what goes into
  // engine_url; paths are appended to it.
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }
  int port() const { return port_; }
  bool tls() const { return tls_; }
  // The CA certificate of the TLS variant (empty for plain HTTP).
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // POST (and GET) of `path` answers `reply` from now on.
  void script(const std::string& path, EngineReply reply);
  // The n-th request of `path` answers the n-th reply; the last one repeats.
  void script(const std::string& path, std::vector<EngineReply> replies);
  // A handler of its own for `path` (it may block; it runs on a server thread).
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void handle(const std::string& path, Handler handler);
  // A path nothing was scripted for answers 404 with a JSON "error".

  // Requests seen for `path`, in arrival order (recorded before the answer).
  std::vector<SeenRequest> requests(const std::string& path) const;
  size_t hits(const std::string& path) const;
  // Waits until `path` has seen at least n requests; false on time-out.
  bool wait_for_hits(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

  // Lets every silent answer end (it then closes without writing anything).
  void release_silent();
  // Silent answers to `path` whose client let the connection go first.
  size_t abandoned(const std::string& path) const;
  bool wait_for_abandoned(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);
  void answer(const EngineReply& reply, const httplib::Request& req, httplib::Response& res);
  // The accepted socket of this request, or -1.
  int socket_of(const httplib::Request& req) const;
  // Shuts the accepted socket of this request down, so the client sees the
  // connection end without a response.
  void drop_connection(const httplib::Request& req);
  // Sleeps `d` unless the server is stopping; false when it is.
  bool pause(std::chrono::milliseconds d);

  bool tls_ = false;
  std::filesystem::path ca_dir_;
  bool own_ca_dir_ = false;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool silent_released_ = false;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<EngineReply>> scripts_;
  std::map<std::string, std::vector<SeenRequest>> seen_;
  std::map<std::string, size_t> abandoned_;
};

}  // namespace tavrine::peers
