#include "pipeline/finalize_stream.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"
#include "pipeline/engine_client.hpp"
#include "pipeline/engine_net.hpp"
#include "pipeline/paste.hpp"
#include "pipeline/recording_json.hpp"

namespace tavrine {

namespace {

// The blocking exchange: the request, the pieces, the pastes.
Result<std::string> run_finalize(PasteTurn& turn, const EngineNet& net, std::string url,
                                 std::string body, std::chrono::milliseconds timeout,
                                 std::stop_token stop) {
  FinalTextReader reader;
  bool pasted = false;
  // The pastes run inside the transfer, so a body that arrived at once would
  // outlast the time-out: past it, nothing more is pasted.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool expired = false;
  // Blank segments (a paragraph break streamed alone) go with the next one.
  std::string held;

  auto paste = [&](std::string_view segment) {
    if (segment.empty()) return true;
    if (is_blank(segment)) {
      held += segment;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      expired = true;
      return false;
    }
    std::string piece = std::exchange(held, {});
    piece += segment;
    // A failed paste counts as pasted: the text is on the clipboard, and the
    // turn remembers that not all of it landed.
    (void)turn.paste(std::move(piece), stop);
    pasted = true;
    return true;
  };

  EngineCall call{.url = std::move(url), .body = std::move(body), .timeout = timeout, .stop = stop};
  const EngineReply reply =
      post_to_engine(net, call, [&](std::string_view chunk) { return paste(reader.feed(chunk)); });
  if (reply.status && !reply.success()) {
    return make_error("finalize " + http::status_with_reason(*reply.status));
  }
  if (!expired && reply.error) {
    // A body cut short after a paste: what arrived is the answer, the unpasted
    // tail stays unpasted.
    if (pasted) return reader.text();
    return make_error(reply.error->text);
  }
  if (!expired) paste(reader.finish());
  if (expired && !pasted) {
    return make_error("the final text did not arrive within " +
                      std::to_string(timeout.count() / 1000) + " s");
  }
  if (!pasted) return make_error("empty rewrite");
  return reader.text();
}

}  // namespace

std::string finalize_request_body(std::string_view transcript, std::string_view reservation_id,
                                  double duration_s) {
  std::string out;
  out.reserve(transcript.size() + reservation_id.size() + 80);
  out += "{\"duration\":";
  out += json_number(std::min(duration_s, 120.0));
  out += ",\"reservation_id\":";
  append_json_quoted(out, reservation_id);
  out += ",\"stream\":true,\"transcript\":";
  append_json_quoted(out, transcript);
  out += "}";
  return out;
}

rt::Task<Result<std::string>> finalize_stream(ShellHandle app, PasteTurn turn,
                                              std::string engine_url, std::string transcript,
                                              std::string reservation_id, double duration_s,
                                              std::chrono::milliseconds timeout) {
  EngineNet net = app->state().get<EngineNet>();
  std::string url = engine_url + "/functions/v1/finalize";
  std::string body = finalize_request_body(transcript, reservation_id, duration_s);
  // A thread of its own: an engine that is slow to answer holds up no other dictation.
  auto job = [turn = std::move(turn), net = std::move(net), url = std::move(url),
              body = std::move(body), timeout](std::stop_token stop) mutable {
    return run_finalize(turn, net, std::move(url), std::move(body), timeout, std::move(stop));
  };
  auto exchange = app->runtime().on_own_thread(std::move(job));
  Result<std::string> result = co_await std::move(exchange);
  co_return result;
}

}  // namespace tavrine
