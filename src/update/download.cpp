// The requests to the update server, and the package's download.
#include <fcntl.h>
#include <unistd.h>

#include "base/folders.hpp"
#include "update/update_parts.hpp"

namespace tavrine::update_parts {

// Settings shared by requests to the update server: https only, redirects followed. The connect
// timeout is the sole limit set here; callers add their own for the rest.
http::Request update_server_request(std::string url, const char* accept,
                                    const UpdaterSettings& settings) {
  http::Request req;
  req.url = std::move(url);
  req.https_only = true;
  req.follow_redirects = true;
  req.connect_timeout = settings.connect_timeout;
  req.headers.push_back({"Accept", accept});
  return req;
}

namespace {

// "30 min", "60 s".
std::string duration_text(std::chrono::seconds d) {
  // Only whole minutes are shortened: 1800 gives "30 min", while 90 stays "90 s" and 0 gives "0
  // s".
  if (d.count() >= 60 && d.count() % 60 == 0) return std::to_string(d.count() / 60) + " min";
  return std::to_string(d.count()) + " s";
}

}  // namespace

Result<fs::path> download_package(const http::Client& client, const UpdaterSettings& settings,
                                  const FoundUpdate& update, const fs::path& dir,
                                  std::stop_token stop) {
  const fs::path file = dir / "package";
  // O_EXCL refuses a "package" that already exists. Errors further down do not remove the file, so
  // a second attempt needs another folder or the leftover deleted first.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot store the downloaded update: " + os_error_text(errno));

  http::Request req =
      update_server_request(update.download_url, "application/octet-stream", settings);
  req.timeout = settings.download_timeout;
  req.stall_timeout = settings.slow_download_window;
  req.min_rate = settings.min_download_rate;
  req.max_body_bytes = settings.max_package_bytes;
  req.stop = std::move(stop);

  // The handlers return only a bool, so the reason for breaking off is kept in these locals and
  // read after stream() returns.
  int bad_status = 0;
  std::string write_error;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (head.status != 200) {
      bad_status = head.status;
      return false;
    }
    return true;
  };
  uint64_t received = 0;
  handlers.on_chunk = [&](std::string_view chunk) {
    // Counted before the write; above zero means that the body had begun to arrive, which the
    // timeout message below depends on.
    received += chunk.size();
    if (auto written = write_all(fd, chunk); !written) {
      write_error = written.error();
      return false;
    }
    return true;
  };
  auto result = client.stream(req, handlers);
  const bool closed = ::close(fd) == 0;
  // A refused status or a failed write is the root cause, so both are reported ahead of whatever
  // stream() returned.
  if (bad_status != 0)
    return make_error("Download request failed with status: " + std::to_string(bad_status));
  if (!write_error.empty()) return make_error("cannot store the downloaded update: " + write_error);
  if (!result && result.error().kind == http::RequestError::Kind::TooSlow) {
    return make_error("the update download is too slow: less than " +
                      std::to_string(settings.min_download_rate) + " bytes a second over " +
                      duration_text(settings.slow_download_window));
  }
  // A timeout before the first body byte is not a slow download; it falls through to the general
  // request error text.
  if (!result && is_timeout_error(result.error()) && received > 0) {
    return make_error("the update download did not finish within " +
                      duration_text(settings.download_timeout));
  }
  if (!result) return make_error(http::request_error_text(result.error()));
  // A failed close can be the first sign that data was not stored, so it fails the download too.
  if (!closed) return make_error("cannot store the downloaded update: " + os_error_text(errno));
  return file;
}

}  // namespace tavrine::update_parts
