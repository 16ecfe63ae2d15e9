/*
 * Sends one JSON POST and folds its outcome into a status and an optional error; the body goes to
 * the caller's callback and is not kept here.
 */
#include "pipeline/engine_client.hpp"

#include <utility>

namespace tavrine {

EngineReply post_to_engine(const EngineNet& net, const EngineCall& call,
                           const std::function<bool(std::string_view)>& on_chunk) {
  const http::Client client = engine_http_client(net);
  http::Request request = http::post_json(call.url, call.body);
  request.timeout = call.timeout;
  request.max_body_bytes = kMaxEngineAnswerBytes;
  request.stop = call.stop;

  EngineReply reply;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    // Stored before the choice below, so a head that ends the exchange still leaves its status in
    // the reply.
    reply.status = head.status;
    return call.read_failed_body || reply.success();
  };
  handlers.on_chunk = on_chunk;
  auto exchange = client.stream(request, handlers);
  if (!exchange) reply.error = exchange.error();
  return reply;
}

}  // namespace tavrine
