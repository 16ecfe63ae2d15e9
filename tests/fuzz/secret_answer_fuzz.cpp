// The session-secret answer's body.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "pipeline/engine_answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  const std::string_view body = fuzz::as_text(data, size);
  const auto secret = read_session_secret(body);
  if (!secret) {
    FUZZ_CHECK(secret.error() == "mint json: the answer is not JSON" ||
                   secret.error() == "no client_secret",
               "a refusal is one of the two texts");
    return 0;
  }
  // What was read is what the answer holds.
  const auto json = nlohmann::json::parse(body);
  // at and get throw on a missing or non-string value, so a secret reported for such an answer
  // ends the run as well.
  FUZZ_CHECK(json.at("client_secret").get<std::string>() == secret->secret, "the secret");
  const auto rid = json.find("reservation_id");
  // The reservation id is optional: absent or not a string, it must come back empty, and the
  // secret still reads.
  FUZZ_CHECK(secret->reservation_id ==
                 (rid != json.end() && rid->is_string() ? rid->get<std::string>() : ""),
             "the reservation");
  return 0;
}
