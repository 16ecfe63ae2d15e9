/*
 * Runs a scriptable HTTP or HTTPS server inside the test process and keeps what it was asked. The
 * constructor binds a free loopback port and starts the listening thread; server threads then
 * enter dispatch(), which records the request, picks a handler or scripted reply and lets answer()
 * play out its delays, silence, cuts or body. One mutex guards the scripts, records and stop
 * flags, and one condition variable wakes both tests waiting for counts and answers that are
 * sleeping. Destruction has to wake those answers before it joins the thread.
 */
#include "engine_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "http_listen.hpp"
#include "test_ca.hpp"

namespace tavrine::peers {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("engine peer: ") + what);
}

std::filesystem::path fresh_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrine-engine-XXXXXX").string();
  // mkdtemp replaces the six X in place, so tmpl holds the real folder name afterwards.
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  return tmpl;
}

uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  // Other socket families give 0, which never equals port_, since the constructor insists on a
  // port above 0.
  return 0;
}

}  // namespace

EngineReply EngineReply::json(int status, std::string body) {
  EngineReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

EngineReply EngineReply::text(int status, std::string body) {
  EngineReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

EngineReply EngineReply::chunked(std::vector<Piece> pieces, bool break_after) {
  EngineReply r;
  r.content_type = "text/plain; charset=utf-8";
  r.pieces = std::move(pieces);
  r.break_after_pieces = break_after;
  return r;
}

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SeenRequest::header_names() const {
  std::vector<std::string> out;
  // The server's own entries for the two addresses are no headers.
  const std::vector<std::string> own = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"};
  for (const auto& [name, value] : headers) {
    // The headers are a multimap, so a name sent twice is listed twice.
    if (std::find(own.begin(), own.end(), name) == own.end()) out.push_back(name);
  }
  return out;  // the map keeps them in case-insensitive order
}

EngineServer::EngineServer() : EngineServer(Options{}) {}

EngineServer::EngineServer(Options options) : tls_(options.tls), ca_dir_(options.ca_dir) {
  // A client that went away must not end the test program on a write.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    if (ca_dir_.empty()) {
      ca_dir_ = fresh_temp_dir();
      // Only a folder made here is removed by the destructor; one passed in by the caller stays.
      own_ca_dir_ = true;
    }
    ca_file_ = ca_dir_ / "ca.pem";
    const TestCertificates certs(ca_file_);
    // The context takes its own references.
    server_ =
        std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) { return certs.use_in(&ctx); });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  check(server_->is_valid(), "server");
  // Without this every response stalls about 40 ms.
  server_->set_tcp_nodelay(true);
  auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // The pattern matches every path, so even unscripted GET and POST requests reach dispatch() and
  // are recorded before their 404.
  server_->Get(R"(/.*)", route);
  server_->Post(R"(/.*)", route);
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "bind");
  check(listen_in_thread(*server_, thread_), "listen");
}

// The flag is set under the mutex so that a waiter between its check and its sleep cannot miss the
// wake-up. Sleeping answers then give up, which lets the join finish; a custom handler that blocks
// on something else would hold it up.
EngineServer::~EngineServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  if (own_ca_dir_) {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(ca_dir_, ec);
  }
}

std::string EngineServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void EngineServer::script(const std::string& path, EngineReply reply) {
  std::vector<EngineReply> one;
  one.push_back(std::move(reply));
  script(path, std::move(one));
}

void EngineServer::script(const std::string& path, std::vector<EngineReply> replies) {
  std::lock_guard lock(mu_);
  // dispatch() looks for a handler first, so an old one left here would hide the new script.
  handlers_.erase(path);
  scripts_[path] = std::move(replies);
}

void EngineServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  scripts_.erase(path);
  handlers_[path] = std::move(handler);
}

std::vector<SeenRequest> EngineServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? std::vector<SeenRequest>{} : it->second;
}

size_t EngineServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? 0 : it->second.size();
}

bool EngineServer::wait_for_hits(const std::string& path, size_t n,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a count already reached returns at once.
  return cv_.wait_for(lock, limit, [&] {
    auto it = seen_.find(path);
    return it != seen_.end() && it->second.size() >= n;
  });
}

void EngineServer::release_silent() {
  {
    std::lock_guard lock(mu_);
    // The flag is never reset: silent replies that start later end at their first check too.
    silent_released_ = true;
  }
  cv_.notify_all();
}

size_t EngineServer::abandoned(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = abandoned_.find(path);
  return it == abandoned_.end() ? 0 : it->second;
}

bool EngineServer::wait_for_abandoned(const std::string& path, size_t n,
                                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    auto it = abandoned_.find(path);
    return it != abandoned_.end() && it->second >= n;
  });
}

// A zero delay returns true without looking at stopping_. Otherwise the wait gives the mutex up
// while it sleeps, so other requests go on.
bool EngineServer::pause(std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return true;
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// The handler or reply is copied under the lock but run after it is released. A handler may block
// or call hits() and the like, which take the same non-recursive mutex.
void EngineServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  std::optional<EngineReply> reply;
  {
    std::lock_guard lock(mu_);
    auto& seen = seen_[req.path];
    seen.push_back(SeenRequest{req.method, req.path, req.body, req.headers});
    const size_t index = seen.size() - 1;
    if (auto h = handlers_.find(req.path); h != handlers_.end()) {
      handler = h->second;
    } else if (auto s = scripts_.find(req.path); s != scripts_.end() && !s->second.empty()) {
      // The index counts all requests of the path since the server started, including those before
      // script() was called. With two replies, the third request has index 2, and min(2, 1)
      // repeats the second reply. An empty list falls through to the 404.
      reply = s->second[std::min(index, s->second.size() - 1)];
    }
  }
  // Waiters wake once the request is recorded, so wait_for_hits() can return while its answer is
  // still pending.
  cv_.notify_all();
  if (handler) {
    handler(req, res);
  } else if (reply) {
    answer(*reply, req, res);
  } else {
    res.status = 404;
    res.set_content("{\"error\":\"no route\"}", "application/json");
  }
}

void EngineServer::answer(const EngineReply& reply, const httplib::Request& req,
                          httplib::Response& res) {
  // The head delay comes first for every kind of reply; after it, silent takes precedence over
  // drop.
  if (!pause(reply.head_delay)) return drop_connection(req);
  if (reply.silent) {
    // The whole request has been read, so anything the socket shows now is
    // the client hanging up.
    const int fd = socket_of(req);
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_for(lock, std::chrono::milliseconds(20),
                       [&] { return stopping_ || silent_released_; }))
        break;
      pollfd p{fd, POLLRDHUP, 0};
      // The zero time-out keeps poll from blocking while mu_ is held. POLLRDHUP also fires when
      // the client closes only its sending side. Without a socket (fd is -1), only a release or a
      // stop ends the loop.
      if (fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        ++abandoned_[req.path];
        cv_.notify_all();
        break;
      }
    }
    lock.unlock();
    return drop_connection(req);
  }
  if (reply.drop) return drop_connection(req);

  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.pieces.empty()) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  // The provider runs after this method has returned, when the reply in dispatch() is gone, so it
  // owns copies of the pieces and the flag. One call sends the whole body, and delays add up:
  // pieces of 100 ms and 50 ms finish after about 150 ms.
  res.set_chunked_content_provider(
      reply.content_type.c_str(), [this, pieces = reply.pieces, cut = reply.break_after_pieces](
                                      size_t, httplib::DataSink& sink) {
        for (const auto& piece : pieces) {
          if (!pause(piece.delay)) return false;
          // A piece without bytes is only a wait.
          if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) {
            return false;
          }
        }
        // Answering false without done() closes the connection mid-body.
        if (cut) return false;
        sink.done();
        return true;
      });
}

// Both ports must match in this order, because a client in the same process has a socket with them
// swapped. With port_ 40000 and client port 51000, the accepted socket reads (40000, 51000) and
// the client's own (51000, 40000).
int EngineServer::socket_of(const httplib::Request& req) const {
  // cpp-httplib does not hand out the socket: find the accepted one by its two
  // ports (ours locally, the client's as the peer).
  const std::filesystem::path fds("/proc/self/fd");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // The listening socket has the right local port but no peer, so it is skipped here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(local) == port_ && port_of(peer) == req.remote_port) return fd;
  }
  return -1;
}

// Shuts down rather than closes, because the descriptor belongs to the library; closing it here
// could let its number be reused before the library closes it again.
void EngineServer::drop_connection(const httplib::Request& req) {
  // The server then closes the socket after its failed write.
  if (const int fd = socket_of(req); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tavrine::peers
