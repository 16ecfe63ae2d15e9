/*
 * Turns the engine's raw replies into values or error texts. The two JSON readers parse without
 * exceptions and check a field's type before reading it. The streaming reader keeps one growing
 * text and an offset into it across calls, so finish belongs after the last feed.
 */
#include "pipeline/engine_answers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavrine {

namespace {

constexpr const char* kSentenceEnds = "\n!.?";

}  // namespace

Result<SessionSecret> read_session_secret(std::string_view body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) return make_error("mint json: the answer is not JSON");
  if (!answer.is_object()) return make_error("no client_secret");
  const auto secret = answer.find("client_secret");
  if (secret == answer.end() || !secret->is_string()) return make_error("no client_secret");
  SessionSecret out;
  out.secret = secret->get<std::string>();
  // A missing or non-text reservation_id is no failure: the field stays empty.
  if (const auto rid = answer.find("reservation_id"); rid != answer.end() && rid->is_string())
    out.reservation_id = rid->get<std::string>();
  return out;
}

Result<BatchAnswer> read_batch_answer(int status, std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!json.is_object()) return std::nullopt;
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Any status but 200 is an error, other 2xx ones included: 500 with {"error":"busy"} gives
  // "engine 500: busy", and without a text there it ends in "?".
  if (status != 200) {
    return make_error("engine " + std::to_string(status) + ": " + text_of("error").value_or("?"));
  }
  BatchAnswer out{text_of("english").value_or(""), text_of("arabic").value_or("")};
  if (out.english.empty()) return make_error("empty result");
  return out;
}

std::string_view FinalTextReader::take_up_to(size_t end) {
  const std::string_view segment(text_.data() + handed_, end - handed_);
  handed_ = end;
  return segment;
}

std::string_view FinalTextReader::feed(std::string_view piece) {
  // The text before this piece holds no sentence end past the handed-out part,
  // so only the new text is looked through.
  const size_t fresh = text_.size();
  text_ += decoder_.feed(piece);
  const size_t last = std::string_view(text_).substr(fresh).find_last_of(kSentenceEnds);
  if (last == std::string_view::npos) return {};
  // Feeding "Hi. Yo" returns "Hi." and sets handed_ to 3. A following "u!" has fresh 6 and last 1,
  // so the end is 8 and " You!" comes out.
  return take_up_to(fresh + last + 1);
}

std::string_view FinalTextReader::finish() {
  text_ += decoder_.finish();
  return take_up_to(text_.size());
}

}  // namespace tavrine
