/*
 * Answers HTTPS requests on a loopback port from a table of handlers that a test may change while
 * the server runs. GET and POST requests go through dispatch(), which records them and then runs
 * the handler stored for the path; serve(), serve_json() and trickle() all build on handle(). One
 * mutex guards the routes, counts and headers, which the test and the server's threads share.
 */
#include "update_server.hpp"

#include <csignal>
#include <stdexcept>

#include "http_listen.hpp"
#include "test_ca.hpp"

namespace tavrine::peers {

UpdateServer::UpdateServer(const std::filesystem::path& dir) : ca_file_(dir / "ca.pem") {
  // A client that went away must not end the test program on a write.
  std::signal(SIGPIPE, SIG_IGN);
  const TestCertificates certs(ca_file_);
  // The context takes its own references.
  server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) { return certs.use_in(&ctx); });
  if (!server_->is_valid()) throw std::runtime_error("test certificate: TLS server");
  server_->set_tcp_nodelay(true);
  server_->Get(R"(/.*)",
               [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  });
  // Binding comes before listening, so the port the system picked is already stored when the
  // constructor returns and url() can be used.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test certificate: bind");
  if (!listen_in_thread(*server_, thread_)) throw std::runtime_error("test server: listen");
}

UpdateServer::~UpdateServer() {
  // Set before stop(), so that a trickle() body still being sent ends at its next nap and does not
  // hold up the join.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Copied out under the lock and run after its release: a slow handler does not block other
  // requests, and a handler may itself call hits() or handle() without a deadlock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so requests that end in 404 show up in hits() and last_headers()
    // too.
    ++hits_[req.path];
    headers_[req.path] = req.headers;
    if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  handler(req, res);
}

void UpdateServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // Replaces an earlier handler for the path; a request already being answered goes on with its
  // own copy.
  routes_[path] = std::move(handler);
}

void UpdateServer::serve(const std::string& path, Scripted response) {
  handle(path, [response = std::move(response)](const httplib::Request&, httplib::Response& res) {
    res.status = response.status;
    res.set_content(response.body, response.content_type.c_str());
  });
}

void UpdateServer::serve_json(const std::string& path, const std::string& json, int status) {
  serve(path, Scripted{status, json, "application/json"});
}

void UpdateServer::trickle(const std::string& path, std::string piece,
                           std::chrono::milliseconds every) {
  handle(path,
         [this, piece = std::move(piece), every](const httplib::Request&, httplib::Response& res) {
           res.status = 200;
           // The provider is called after this handler has returned, hence its own copies of piece
           // and every. With every = 25 ms the loop naps at 0, 10 and 20, so pieces come about 30
           // ms apart.
           res.set_chunked_content_provider(
               "application/gzip", [this, piece, every](size_t, httplib::DataSink& sink) {
                 // In short naps, so that a stopping server is not held up.
                 for (auto slept = std::chrono::milliseconds(0); slept < every;
                      slept += std::chrono::milliseconds(10)) {
                   if (stopping_) return false;
                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 }
                 return sink.is_writable() && sink.write(piece.data(), piece.size());
               });
         });
}

int UpdateServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

httplib::Headers UpdateServer::last_headers(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = headers_.find(path);
  return it == headers_.end() ? httplib::Headers{} : it->second;
}

}  // namespace tavrine::peers
