#include "pipeline/engine_net.hpp"

#include <cstdlib>
#include <utility>

#include "base/build_settings.hpp"

namespace tavrine {

http::Client engine_http_client(const EngineNet& net) {
  http::Client::Options options = net.http;
  options.user_agent.clear();
  return http::Client(std::move(options));
}

EngineNet default_engine_net() {
  EngineNet net;
  // A whole base address ("wss://host:port" or "ws://127.0.0.1:port"), for tests
  // and self-hosters.
  const char* base = std::getenv("TAVRINE_REALTIME_URL");
  net.realtime_base = base && *base ? base : std::string("wss://") + build::kRealtimeHost;
  return net;
}

}  // namespace tavrine
