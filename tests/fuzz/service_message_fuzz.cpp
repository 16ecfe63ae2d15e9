// One message of the realtime service through the session's handling. The first
// byte sets the session's side: committed or not, and a transcript so far.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "pipeline/service_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  if (size == 0) return 0;
  // Kept from run to run, so that the megabyte near the bound is filled in
  // place rather than allocated afresh (fresh allocations of that size under
  // the sanitizer made such runs fifty times slower than the rest).
  static ServiceTranscript state;
  static std::string before;
  state.transcript.clear();
  state.reservation_id = "r-1";
  state.committed = (data[0] & 1) != 0;
  state.close_first = false;
  if (data[0] & 2) state.transcript = "so far ";
  // Near the bound: only for one value of the byte.
  if (data[0] == 0x05) state.transcript.assign(kMaxTranscriptBytes - 3, 'x');
  before.assign(state.transcript);
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  const auto outcome = on_service_message(text, state);
  FUZZ_CHECK(state.transcript.size() <= kMaxTranscriptBytes, "the transcript stays bounded");
  if (!outcome) {
    FUZZ_CHECK(!state.close_first, "only an ending message closes first");
    return 0;
  }
  if (outcome->ok()) {
    FUZZ_CHECK(state.committed, "the transcript ends only a committed session");
    FUZZ_CHECK(state.close_first, "a completed session closes first");
    FUZZ_CHECK((*outcome)->transcript == state.transcript, "the outcome is the transcript");
    FUZZ_CHECK((*outcome)->reservation_id == "r-1", "the reservation goes with it");
  } else {
    const std::string& e = outcome->error();
    FUZZ_CHECK(e.starts_with("oai: ") || e.starts_with("ws recv: the transcript grew"),
               "a failure is the service's error or the bound");
    if (e.starts_with("ws recv: ")) FUZZ_CHECK(state.transcript == before, "nothing is lost");
  }
  return 0;
}
