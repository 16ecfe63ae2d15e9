#pragma once
// The update server peer: HTTPS on 127.0.0.1 with a certificate from a CA made
// for this server alone, serving scripted responses by path.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tavrine::peers {

struct Scripted {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
};

class UpdateServer {
 public:
  // Writes the CA certificate to dir/ca.pem.
  explicit UpdateServer(const std::filesystem::path& dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "https://127.0.0.1:{port}{path}"
  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  int port() const { return port_; }

  // GET path answers this from now on; an unknown path answers 404.
  void serve(const std::string& path, Scripted response);
  void serve_json(const std::string& path, const std::string& json, int status = 200);
  // Requests seen for a path.
  int hits(const std::string& path) const;
  // The headers of the last request to a path.
  httplib::Headers last_headers(const std::string& path) const;

  // GET path answers 200 with a body that never ends: `piece` every `every`,
  // until the client goes away or the server stops.
  void trickle(const std::string& path, std::string piece, std::chrono::milliseconds every);

  // A handler of its own for GET and POST of a path (slow, chunked, echoing...).
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void handle(const std::string& path, Handler handler);

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, httplib::Headers> headers_;
};

}  // namespace tavrine::peers
