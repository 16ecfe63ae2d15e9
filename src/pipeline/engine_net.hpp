#pragma once
// How the pipeline reaches the engine backend and the realtime service: the HTTP
// client's options (tests give a CA file of their own) and the realtime
// service's base address. Managed state, registered at start-up.
#include <cstdint>
#include <string>

#include "net/http.hpp"

namespace tavrine {

struct EngineNet {
  http::Client::Options http;
  // "wss://host[:port]" (or "ws://..." for a test server); the session adds
  // "/v1/realtime?intent=transcription".
  std::string realtime_base;
  // A test CA for the realtime service's TLS; empty: the system trust store.
  std::string realtime_ca_file;
};

// The engine's answers (a session secret, a dictation's text) are small: a body
// past this fails its request rather than filling memory.
inline constexpr uint64_t kMaxEngineAnswerBytes = uint64_t{1} << 20;
inline constexpr const char* kAnswerTooLarge = "the engine's answer is larger than 1 MiB";

// The client of the three engine requests: EngineNet's options, and no header
// beside what each request sets (its JSON content type): no User-Agent.
http::Client engine_http_client(const EngineNet& net);

// The build's realtime host, or the base address in TAVRINE_REALTIME_URL.
EngineNet default_engine_net();

}  // namespace tavrine
