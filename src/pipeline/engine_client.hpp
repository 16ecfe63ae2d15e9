#pragma once
// The engine backend's three requests (the session secret, the batch
// transcription, the final text) share one way to ask: a JSON POST to the
// engine's address with EngineNet's client, the answer bounded, a stop token
// that ends the exchange, and the status read from the head before any body.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "pipeline/engine_net.hpp"

namespace tavrine {

struct EngineCall {
  std::string url;   // engine_url + the function's path
  std::string body;  // JSON text
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // The body of a failed status is read too (the batch answer's error text is
  // in it); otherwise the exchange ends at such a head.
  bool read_failed_body = false;
  std::stop_token stop;
};

struct EngineReply {
  std::optional<int> status;                // none: no response head arrived
  std::optional<http::RequestError> error;  // the exchange did not end as it should
  bool success() const { return status && *status >= 200 && *status <= 299; }
};

// Blocks; each piece of the body that is read goes to on_chunk, which answers
// false to end the exchange (with an Aborted error).
EngineReply post_to_engine(const EngineNet& net, const EngineCall& call,
                           const std::function<bool(std::string_view)>& on_chunk);

}  // namespace tavrine
