/*
 * Drives finalize_stream against a scripted engine and compares what was pasted with the text or
 * error that came back. The large table plays a body piece by piece: the server's handler watches
 * the same fake clipboard the client pastes into, so a later piece can be held back until an
 * earlier sentence is known to be pasted. That shared clipboard, renewed for each row, is what
 * tells streaming apart from one paste at the end. The smaller tests cover the request body, how
 * the address is put together, an address that cannot be used, and the same streaming over TLS.
 */
#include "pipeline/finalize_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/dictation_fixture.hpp"
#include "pipeline/engine_net.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::DictationTest;

// Begins with a slash and is appended to the base URL as it is, which the test with a trailing
// slash relies on.
constexpr const char* kPath = "/functions/v1/finalize";

// Gives the tests a blocking call of the coroutine, with defaults for the arguments a test does
// not care about.
class FinalizeStreamTest : public DictationTest {
 protected:
  // Blocks the test thread until the task is done, so clipboard and engine can be checked right
  // after it returns. Without a url the engine's own address is used. The timeout is stretched by
  // scaled() in here, so callers pass plain values and must not scale them first.
  Result<std::string> run(std::string transcript = "live words", std::string reservation = "res-1",
                          double duration = 3.0, std::chrono::milliseconds timeout = 5s,
                          std::optional<std::string> url = std::nullopt) {
    auto task = finalize_stream(shell_, PasteTurn(shell_), url.value_or(engine_->base_url()),
                                std::move(transcript), std::move(reservation), duration,
                                testing::scaled(timeout));
    return shell_->runtime().block_on(std::move(task));
  }
};

// One piece of a scripted body: wait until this many pastes happened (so a
// paste is shown to come before the next piece is even sent), wait `delay`,
// then send the bytes. Delays and time-outs stretch alike in a slow build.
struct Step {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  // Counts pastes from the start of the row, as each row has a new clipboard; 0 means no wait.
  size_t after_pastes = 0;
};

// Complete closes the chunked body properly. Break ends the connection before the final chunk,
// which the client sees as a transport failure and not as a shorter body.
enum class End { Complete, Break };

// One scripted answer and what must come of it. The checks look at text first, then at
// text_starts, and take a row with neither as an expected failure. Fields left out keep their
// defaults, so an empty pastes list is a claim too: nothing may be pasted, unless most_pastes is
// set.
struct Row {
  const char* name = "";
  int status = 200;
  std::vector<Step> pieces = {};
  End end = End::Complete;
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds timeout{5000};
  // When set, the connection is cut without a response, and status, pieces and end are not looked
  // at.
  bool drop = false;
  std::vector<std::string> pastes = {};
  std::optional<std::string> text = {};         // the success answer
  std::optional<std::string> text_starts = {};  // or how it starts
  std::optional<std::string> error = {};        // the exact failure text
  std::vector<std::string> error_has = {};      // or parts of it
  std::chrono::milliseconds paste_delay{0};     // how long each paste waits for its request
  std::optional<size_t> most_pastes = {};       // instead of `pastes`: at least one, at most this
};

// Pieces that each fill a read of the client (16 KiB) and end in a sentence
// end, sent without a pause: each read makes one paste.
std::vector<Step> at_once(int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    std::string piece = "Sentence " + std::to_string(i) + ".";
    // The blanks fill the piece to 16384 bytes without adding a second sentence end.
    piece.resize(16 * 1024, ' ');
    steps.push_back({std::move(piece)});
  }
  return steps;
}

// Pieces of 64 KiB holding no sentence end, together past the size bound.
std::vector<Step> past_the_bound(std::vector<Step> before = {}) {
  const size_t piece = 64 * 1024;
  // The comparison uses what was sent before this piece, so the total ends above the bound even
  // when the bound is a multiple of 64 KiB. With a bound of 128 KiB, for example, pieces start at
  // 0, 64 and 128 KiB and make 192 KiB.
  for (size_t sent = 0; sent <= kMaxEngineAnswerBytes; sent += piece)
    before.push_back({std::string(piece, 'a')});
  return before;
}

TEST_F(FinalizeStreamTest, TheBodyIsPastedSentenceBySentenceAsItArrives) {
  // Transport errors name the host and port without the scheme, so the scheme is cut off for the
  // comparison.
  const std::string host = engine_->base_url().substr(std::string("http://").size());
  const std::string bound = "larger than " + std::to_string(kMaxEngineAnswerBytes) + " bytes";
  // Text is held until a sentence end arrives, then everything up to the last one goes out as one
  // paste. In the first row "Hello world." goes at once and " How are" waits; the second piece
  // makes it " How are you?\nBye", whose last end is the newline, so "Bye" is left for the end of
  // the body. The returned text is all that arrived and can hold more than the pastes, such as
  // trailing blanks, or " Tw" when the connection broke.
  const Row rows[] = {
      {.name = "two pieces: a sentence after the first, the rest at the end",
       .pieces = {{"Hello world. How are"}, {" you?\nBye", 0ms, 1}},
       .pastes = {"Hello world.", " How are you?\n", "Bye"},
       .text = "Hello world. How are you?\nBye"},
      {.name = "several sentences of one piece go as one segment",
       .pieces = {{"A. B! C"}},
       .pastes = {"A. B!", " C"},
       .text = "A. B! C"},
      {.name = "without a sentence end the whole body goes once at the end",
       .pieces = {{"no end "}, {"at all", 50ms}},
       .pastes = {"no end at all"},
       .text = "no end at all"},
      {.name = "blanks and newlines only paste nothing",
       .pieces = {{" \n"}, {"\t \n\n", 50ms}},
       .error = "empty rewrite"},
      {.name = "an empty body with 204", .status = 204, .error = "empty rewrite"},
      {.name = "a lone newline is not pasted alone: it goes with the next segment",
       .pieces = {{"One."}, {"\n", 0ms, 1}, {"Two.", 150ms}},
       .pastes = {"One.", "\nTwo."},
       .text = "One.\nTwo."},
      {.name = "paragraph breaks streamed as pieces of their own are kept",
       .pieces = {{"First paragraph."},
                  {"\n\n", 0ms, 1},
                  {"Second paragraph.", 100ms},
                  {" \n", 0ms, 2},
                  {"Third line.", 100ms},
                  {"   ", 0ms, 3}},
       .pastes = {"First paragraph.", "\n\nSecond paragraph.", " \nThird line."},
       .text = "First paragraph.\n\nSecond paragraph. \nThird line.   "},
      {.name = "a body that came at once stops pasting at the time-out",
       .pieces = at_once(20),
       .timeout = 1000ms,
       .text_starts = "Sentence 0.",
       .paste_delay = 400ms,
       .most_pastes = 4},
      {.name = "the Arabic question mark and the ideographic full stop end no sentence",
       .pieces = {{"\xD8\xB3\xD8\xA4\xD8\xA7\xD9\x84\xD8\x9F \xE5\xA5\xBD\xE3\x80\x82"},
                  {" done.", 100ms}},
       .pastes = {"\xD8\xB3\xD8\xA4\xD8\xA7\xD9\x84\xD8\x9F \xE5\xA5\xBD\xE3\x80\x82 done."},
       .text = "\xD8\xB3\xD8\xA4\xD8\xA7\xD9\x84\xD8\x9F \xE5\xA5\xBD\xE3\x80\x82 done."},
      {.name = "a carriage return ends no sentence",
       .pieces = {{"line one\rline two"}},
       .pastes = {"line one\rline two"},
       .text = "line one\rline two"},
      {.name = "a two-byte character split between pieces comes out whole",
       .pieces = {{"caf\xC3"}, {"\xA9 ok.", 100ms}},
       .pastes = {"caf\xC3\xA9 ok."},
       .text = "caf\xC3\xA9 ok."},
      {.name = "a four-byte character split over three pieces",
       .pieces = {{"smile \xF0\x9F"}, {"\x98", 80ms}, {"\x80!", 80ms}},
       .pastes = {"smile \xF0\x9F\x98\x80!"},
       .text = "smile \xF0\x9F\x98\x80!"},
      {.name = "ill-formed bytes become one replacement per maximal subpart",
       .pieces = {{"a\xFF"},
                  {"b\xE0\x80"
                   "c\xF0\x9F\x98.",
                   80ms}},
       .pastes = {"a\xEF\xBF\xBD"
                  "b\xEF\xBF\xBD\xEF\xBF\xBD"
                  "c\xEF\xBF\xBD."},
       .text = "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD\xEF\xBF\xBD"
               "c\xEF\xBF\xBD."},
      {.name = "an incomplete character at the end becomes a replacement",
       .pieces = {{"ok \xE2\x82"}},
       .pastes = {"ok \xEF\xBF\xBD"},
       .text = "ok \xEF\xBF\xBD"},
      {.name = "status 404",
       .status = 404,
       .pieces = {{"{\"error\":\"x\"}"}},
       .error = "finalize 404 Not Found"},
      {.name = "status 503", .status = 503, .error = "finalize 503 Service Unavailable"},
      {.name = "a status without a standard phrase",
       .status = 599,
       .error = "finalize 599 <unknown status code>"},
      {.name = "a broken connection after a paste answers what arrived",
       .pieces = {{"One. Tw"}},
       .end = End::Break,
       .pastes = {"One."},
       .text = "One. Tw"},
      {.name = "a broken connection before any paste fails with the error",
       .pieces = {{"no end yet"}},
       .end = End::Break,
       .error_has = {" (" + host + ")"}},
      {.name = "the time-out while pieces arrive is a broken connection",
       .pieces = {{"One. Tw"}, {"o.", 2000ms}},
       .timeout = 800ms,
       .pastes = {"One."},
       .text = "One. Tw"},
      {.name = "no sentence end until the time-out fails and pastes nothing",
       .pieces = {{"no end"}, {" still none", 100ms}, {" nor here", 2000ms}},
       .timeout = 800ms,
       .error_has = {"timed out waiting for " + host + ": "}},
      {.name = "a body past the size bound before any paste fails and pastes nothing",
       .pieces = past_the_bound(),
       .error_has = {bound}},
      {.name = "a body past the size bound after a paste answers what arrived",
       .pieces = past_the_bound({{"One. "}}),
       .pastes = {"One."},
       .text_starts = "One. aaaa"},
      {.name = "the time-out before the response",
       .head_delay = 2000ms,
       .timeout = 500ms,
       .error_has = {"timed out waiting for " + host + ": "}},
      {.name = "a connection dropped without a response",
       .drop = true,
       .error_has = {" (" + host + ")"}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new clipboard makes the paste counts start at zero, and a handler still running from the
    // row before keeps looking at its own.
    auto fresh_clipboard = std::make_shared<testing::FakeClipboard>();
    // In the time-out row each paste takes 400 ms of 1000 ms in all. Pastes then begin near 0, 400
    // and 800 ms, so about three are expected and four allowed, far from the twenty the body
    // holds.
    fresh_clipboard->read_delay = testing::scaled(row.paste_delay);
    shell_->facilities().clipboard = fresh_clipboard;
    // The server may still be sending when the row is done (a client that
    // timed out): its handler holds copies of all it uses.
    auto pastes_in_time = std::make_shared<std::atomic<bool>>(true);

    if (row.drop) {
      peers::EngineReply reply;
      reply.drop = true;
      engine_->script(kPath, reply);
    } else {
      engine_->handle(kPath, [row, pastes_in_time, fresh_clipboard](const httplib::Request&,
                                                                    httplib::Response& res) {
        // The response goes out only after this handler returns, so sleeping here delays the
        // status and headers, not just the body.
        std::this_thread::sleep_for(testing::scaled(row.head_delay));
        res.status = row.status;
        if (row.pieces.empty()) {
          res.set_content("", "text/plain");
          return;
        }
        res.set_chunked_content_provider(
            "text/plain; charset=utf-8",
            [row, pastes_in_time, fresh_clipboard](size_t, httplib::DataSink& sink) {
              for (const Step& step : row.pieces) {
                // A paste that does not come in time only clears the flag and the piece is still
                // sent, so the row ends with a clear failure instead of hanging.
                if (step.after_pastes > 0 &&
                    !DictationTest::wait_until(
                        [&] { return fresh_clipboard->sets().size() >= step.after_pastes; }, 5s)) {
                  *pastes_in_time = false;
                }
                std::this_thread::sleep_for(testing::scaled(step.delay));
                // A failed write means the client has gone, as after its time-out, so the
                // remaining pieces are given up.
                if (!sink.write(step.bytes.data(), step.bytes.size())) return false;
              }
              // Without sink.done() the final chunk is not written, and that is what makes the
              // connection count as broken.
              if (row.end == End::Break) return false;
              sink.done();
              return true;
            });
      });
    }

    // The count runs on across rows, so only the difference shows that this row made one request
    // and did not try again.
    const size_t hits_before = engine_->hits(kPath);
    auto result = run("live words", "res-1", 3.0, row.timeout);
    EXPECT_EQ(engine_->hits(kPath), hits_before + 1);
    EXPECT_TRUE(*pastes_in_time) << "a paste did not come before the next piece";
    // How many pastes fit in the time limit depends on timing, so a range is checked instead of
    // the exact list.
    if (row.most_pastes) {
      EXPECT_GE(fresh_clipboard->sets().size(), 1u);
      EXPECT_LE(fresh_clipboard->sets().size(), *row.most_pastes);
    } else {
      EXPECT_EQ(fresh_clipboard->sets(), row.pastes);
    }
    if (row.text) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *row.text);
    } else if (row.text_starts) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->substr(0, row.text_starts->size()), *row.text_starts);
      // More than the bound may have been sent, but what is handed back must stay within it.
      EXPECT_LE(result->size(), kMaxEngineAnswerBytes);
    } else {
      ASSERT_FALSE(result.ok()) << *result;
      if (row.error) {
        EXPECT_EQ(result.error(), *row.error);
      }
      for (const auto& part : row.error_has) {
        EXPECT_NE(result.error().find(part), std::string::npos) << result.error();
      }
    }
  }
}

TEST_F(FinalizeStreamTest, TheRequestCarriesTheTranscriptUnchangedAndTheCappedDuration) {
  engine_->script(kPath, peers::EngineReply::chunked({{0ms, "Done."}}));
  struct Case {
    double duration;
    std::string reservation;
    const char* body;
  };
  // The cap is 120 s: 120.0 passes as it is and 130.25 is sent as 120.0. Bodies are compared as
  // text, so the key order and the form 120.0 count too, and an empty reservation is sent as an
  // empty string, not left out.
  const Case cases[] = {
      {30.5, "res-1",
       R"({"duration":30.5,"reservation_id":"res-1","stream":true,"transcript":"  two \"words\"\n"})"},
      {120.0, "",
       R"({"duration":120.0,"reservation_id":"","stream":true,"transcript":"  two \"words\"\n"})"},
      {130.25, "r",
       R"({"duration":120.0,"reservation_id":"r","stream":true,"transcript":"  two \"words\"\n"})"},
  };
  for (const auto& c : cases) {
    auto result = run("  two \"words\"\n", c.reservation, c.duration);
    ASSERT_TRUE(result.ok()) << result.error();
    const auto seen = engine_->requests(kPath).back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // The whole list of header names is compared, so an added header fails here as well.
    EXPECT_EQ(seen.header_names(), peers::kBareJsonPost);
  }
}

// The base URL ends in a slash and the path begins with one, so the request must go to a path with
// two. Tidying the join would move the request to kPath, where the last check allows no hit.
TEST_F(FinalizeStreamTest, TheAddressIsTheEngineUrlWithThePathAppendedAsItIs) {
  engine_->script("//functions/v1/finalize", peers::EngineReply::chunked({{0ms, "Slash."}}));
  auto result = run("t", "", 1.0, 5s, engine_->base_url() + "/");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "Slash.");
  EXPECT_EQ(engine_->hits("//functions/v1/finalize"), 1u);
  EXPECT_EQ(engine_->hits(kPath), 0u);
}

// The error must quote the address itself, and nothing may be pasted when no request could be
// made.
TEST_F(FinalizeStreamTest, AnUnusableAddressFailsWithTheClientsText) {
  auto result = run("t", "", 1.0, 5s, "not a url");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("not a url"), std::string::npos) << result.error();
  EXPECT_TRUE(clipboard_->sets().empty());
}

class FinalizeStreamTlsTest : public FinalizeStreamTest {
 protected:
  // The only change from the parent: run() takes its address from the engine, so the same call
  // then goes over TLS.
  bool tls_engine() const override { return true; }
};

TEST_F(FinalizeStreamTlsTest, TheFinalTextStreamsOverTlsWithTheTestCa) {
  engine_->script(kPath, peers::EngineReply::chunked({{0ms, "Over TLS."}, {100ms, " Yes"}}));
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "Over TLS. Yes");
  // " Yes" holds no sentence end, so it is pasted only once the body is complete.
  EXPECT_EQ(clipboard_->sets(), (std::vector<std::string>{"Over TLS.", " Yes"}));
}

}  // namespace
}  // namespace tavrine
