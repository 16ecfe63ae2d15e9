// The live session against the real peers over loopback, plain and TLS: the
// opening, the messages, every failure text and the edge cases of the loop.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fixtures/stream_fixture.hpp"
#include "net/websocket.hpp"
#include "pipeline/engine_net.hpp"
#include "pipeline/pcm24k.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using peers::RtAction;
using peers::RtConnection;
using peers::RtScript;
using K = peers::RtReceived::Kind;
using testing::pcm_of;
using testing::scaled;
using testing::StreamRig;
using testing::Wire;

// The secret is set before the change runs, so a test only names what differs and can still
// override the secret. The script comes back by value and holds no reference to the caller's
// lambda.
RtScript script_with(std::function<void(RtScript&)> change) {
  RtScript s;
  s.secret = testing::kSecret;
  change(s);
  return s;
}

// Each test gets its own rig for the wire under test. The tests that walk a table build another
// rig for each row instead, so connections, requests and audio counted in one row cannot leak into
// the next.
class StreamSession : public ::testing::TestWithParam<Wire> {
 protected:
  StreamRig rig{GetParam()};
};

// Each TEST_P below runs twice, once per wire, and the name generator puts the wire in the test
// name so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(Wires, StreamSession, ::testing::Values(Wire::Plain, Wire::Tls),
                         [](const auto& info) { return testing::wire_name(info.param); });

// The order of waits matters here: the append is seen before the commit is queued, and the
// connection's end before the record is read, so the exact sequence of frames can be compared.
TEST_P(StreamSession, UsualCourseSendsTheAudioCommitsAndClosesAfterTheTranscript) {
  const auto audio = testing::test_audio(9600, 2);  // 0.2 s of 48 kHz stereo
  rig.add(audio);
  rig.realtime.script(script_with([](RtScript& s) {
    // The deltas join to "Hello" without a full stop, while the completed text is "Hello.". The
    // outcome below therefore shows that the completed text replaced the deltas.
    s.on_commit = {RtAction::delta("Hel"), RtAction::delta("lo"), RtAction::completed("Hello.")};
  }));
  rig.start(48000, 2);
  // Without this wait the commit could be handled before the first tick, and the test would no
  // longer show that audio leaves while the session is still running.
  ASSERT_TRUE(rig.wait_appends(1));
  ASSERT_TRUE(rig.commit());

  const auto out = rig.result();
  EXPECT_EQ(testing::show(out), "ok: Hello. | res-1");
  // The outcome can be ready before the peer has recorded the close frame and the end of the
  // connection, so the record is read only after this wait.
  ASSERT_TRUE(rig.wait_ended());
  const RtConnection c = rig.seen();
  EXPECT_EQ(c.kinds(), (std::vector<K>{K::Append, K::Commit, K::Close, K::End}));
  // Index 2 is the Close in the order compared just above. Empty text means a close frame without
  // a code, which the failure test uses to tell the session's own close from one of the WebSocket
  // layer.
  EXPECT_EQ(c.received[2].text, "") << "the close frame carries no status code";
  EXPECT_EQ(c.pcm, pcm_of(audio, 2, 48000));

  // The opening request: the path, our one header, and only the handshake's own.
  EXPECT_EQ(c.target, "/v1/realtime?intent=transcription");
  // Names are collected in arrival order and compared as a whole, so an extra, missing or
  // reordered header fails the test.
  std::vector<std::string> names;
  for (const auto& [name, value] : c.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Authorization"}));
  ASSERT_NE(c.header("Authorization"), nullptr);
  EXPECT_EQ(*c.header("Authorization"), "Bearer rt-secret");
  // The port belongs in Host because the peer listens on a port chosen at run time, not on the
  // default one of the scheme.
  EXPECT_EQ(*c.header("Host"), "127.0.0.1:" + std::to_string(rig.realtime.port()));

  // The messages byte for byte: compact, keys ascending.
  const std::string append = c.received[0].text;
  // A search limited to position 0 is a prefix test. The audio itself is left out here because the
  // decoded samples were already compared through c.pcm.
  EXPECT_EQ(append.rfind(R"({"audio":")", 0), 0u) << append.substr(0, 40);
  EXPECT_TRUE(append.ends_with(R"(","type":"input_audio_buffer.append"})"));
  EXPECT_EQ(c.received[1].text, R"({"type":"input_audio_buffer.commit"})");

  // The session-secret request.
  const auto minted = rig.engine.requests(testing::kMintPath);
  // One session asks for exactly one secret; a retry or a second request would show up here.
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(minted[0].method, "POST");
  EXPECT_EQ(minted[0].body, R"({"device_id":"dev-1"})");
  EXPECT_EQ(minted[0].header("Content-Type").value_or(""), "application/json");
  // The full list of header names is compared, so a header added to this request by the HTTP
  // client or by our code is noticed.
  EXPECT_EQ(minted[0].header_names(), peers::kBareJsonPost);
}

// What the test does once the session runs.
using Drive = std::function<void(StreamRig&)>;
const Drive nothing = [](StreamRig&) {};
// An ASSERT inside a lambda leaves only the lambda. If no append arrives, the commit is skipped
// and the calling test still goes on to wait for the outcome.
const Drive commit_after_first_append = [](StreamRig& r) {
  ASSERT_TRUE(r.wait_appends(1));
  r.commit();
};

// An empty prefix selects the exact comparison with text, so a row sets one of the two. The
// defaults let a row leave out the other, and connects is named only by rows that fail before the
// realtime peer is reached.
struct FailureRow {
  const char* name;
  std::function<void(StreamRig&)> setup;
  Drive drive;
  std::string text = {};    // the exact failure text...
  std::string prefix = {};  // ...or how it starts (the rest is the libraries' wording)
  bool connects = true;     // whether the realtime peer sees a connection at all
};

// 90 s of 48 kHz stereo: an append (5.8 MB) larger than the socket buffers can
// grow to, so a peer that does not read holds the write.
void big_audio(StreamRig& r) { r.add(testing::test_audio(48000 * 90, 2)); }

// The rows follow the order of the session's work: asking for the secret, connecting, receiving,
// then sending. The start of the text names the step that failed, so a change of step is a failure
// here even if the session still ends with an error.
TEST_P(StreamSession, EveryFailureEndsWithItsText) {
  // The scheme has to follow the wire under test, so that the row with nobody listening fails on
  // the connection for both kinds of address.
  const std::string plain_or_tls = GetParam() == Wire::Tls ? "wss" : "ws";
  const FailureRow rows[] = {
      {.name = "engine refuses the connection",
       .setup = [](StreamRig& r) { r.engine_url = "http://127.0.0.1:1"; },
       .drive = nothing,
       .prefix = "mint send: ",
       .connects = false},
      {.name = "engine_url is not an address",
       .setup = [](StreamRig& r) { r.engine_url = "not an address"; },
       .drive = nothing,
       .prefix = "mint send: ",
       .connects = false},
      {.name = "engine answers 503",
       .setup = [](StreamRig& r) { r.mint(R"({"client_secret":"x"})", 503); },
       .drive = nothing,
       .text = "mint 503 Service Unavailable",
       .connects = false},
      {.name = "engine answers a status without a phrase",
       .setup = [](StreamRig& r) { r.mint("{}", 599); },
       .drive = nothing,
       .text = "mint 599 <unknown status code>",
       .connects = false},
      {.name = "the answer is not JSON",
       .setup =
           [](StreamRig& r) {
             // The status is 200, so the check of the status passes and the parser is what rejects
             // the answer.
             r.engine.script(testing::kMintPath, peers::EngineReply::text(200, "<html>hi</html>"));
           },
       .drive = nothing,
       .prefix = "mint json: ",
       .connects = false},
      {.name = "the body breaks off",
       .setup =
           [](StreamRig& r) {
             // The second argument breaks the connection after the listed chunks. The status line
             // has already arrived, so the loss counts as an unreadable answer, "mint json: ", and
             // not as a failed request, "mint send: ".
             r.engine.script(testing::kMintPath,
                             peers::EngineReply::chunked({{0ms, R"({"client_sec)"}}, true));
           },
       .drive = nothing,
       .prefix = "mint json: ",
       .connects = false},
      {.name = "the head arrives and the body breaks before its first byte",
       .setup =
           [](StreamRig& r) {
             // This is the edge between the two texts: not one body byte came, yet the head did,
             // so the failure still belongs to reading the answer.
             r.engine.script(testing::kMintPath, peers::EngineReply::chunked({{0ms, ""}}, true));
           },
       .drive = nothing,
       .prefix = "mint json: ",
       .connects = false},
      {.name = "an answer past the size bound",
       .setup =
           [](StreamRig& r) {
             // One byte over the limit is the smallest answer that has to be refused.
             const std::string blanks(kMaxEngineAnswerBytes + 1, ' ');
             r.engine.script(testing::kMintPath, peers::EngineReply::text(200, blanks));
           },
       .drive = nothing,
       .prefix = "mint json: ",
       .connects = false},
      {.name = "no client_secret",
       .setup = [](StreamRig& r) { r.mint(R"({"reservation_id":"r"})"); },
       .drive = nothing,
       .text = "no client_secret",
       .connects = false},
      {.name = "client_secret is not a string",
       .setup = [](StreamRig& r) { r.mint(R"({"client_secret":42})"); },
       .drive = nothing,
       .text = "no client_secret",
       .connects = false},
      {.name = "the answer is JSON but not an object",
       .setup = [](StreamRig& r) { r.mint(R"(["client_secret"])"); },
       .drive = nothing,
       .text = "no client_secret",
       .connects = false},
      {.name = "the realtime address has another scheme",
       .setup = [](StreamRig& r) { r.net.realtime_base = "http://127.0.0.1:1"; },
       .drive = nothing,
       .prefix = "req: ",
       .connects = false},
      {.name = "a secret with a line feed never reaches a header",
       .setup = [](StreamRig& r) { r.mint(R"({"client_secret":"abc\nX-Evil: 1"})"); },
       .drive = nothing,
       .text = "req: client secret is not a valid header value",
       .connects = false},
      {.name = "nothing listens at the realtime address",
       .setup =
           [plain_or_tls](StreamRig& r) { r.net.realtime_base = plain_or_tls + "://127.0.0.1:1"; },
       .drive = nothing,
       .prefix = "ws connect: ",
       .connects = false},
      {.name = "the service refuses the secret",
       .setup = [](StreamRig& r) { r.mint(R"({"client_secret":"not-the-one"})"); },
       .drive = nothing,
       .text = "ws connect: handshake: the server declined the upgrade with HTTP 401 Unauthorized"},
      {.name = "an error message with an error object",
       .setup =
           [](StreamRig& r) {
             // The peer sends type first and code third, while the expected text has the keys
             // ascending. The session thus writes the parsed error object out again and does not
             // copy the received bytes.
             r.realtime.script(script_with([](RtScript& s) {
               s.on_open = {RtAction::error(
                   R"({"type":"invalid_request_error","message":"bad","param":null,"code":"x"})")};
             }));
           },
       .drive = nothing,
       .text = R"(oai: {"code":"x","message":"bad","param":null,"type":"invalid_request_error"})"},
      {.name = "an error message whose error is a string",
       .setup =
           [](StreamRig& r) {
             // A string error is written out as JSON too, so its quotes stay in the failure text.
             r.realtime.script(script_with(
                 [](RtScript& s) { s.on_open = {RtAction::error(R"("plain words")")}; }));
           },
       .drive = nothing,
       .text = R"(oai: "plain words")"},
      {.name = "an error message without an error member",
       .setup =
           [](StreamRig& r) {
             // Nothing follows the "oai: " here. The row must use the exact text, because the
             // prefix comparison also demands at least one character after the prefix.
             r.realtime.script(script_with(
                 [](RtScript& s) { s.on_open = {RtAction::text(R"({"type":"error"})")}; }));
           },
       .drive = nothing,
       .text = "oai: "},
      {.name = "a close frame before the commit, whatever was transcribed",
       .setup =
           [](StreamRig& r) {
             // Before the commit a close is a failure even with text in hand, since the audio
             // still to come would be missing. The same close after the commit gives a success in
             // the transcript test below.
             r.realtime.script(script_with([](RtScript& s) {
               s.on_appends = {RtAction::delta("hello"), RtAction::close()};
             }));
           },
       .drive = nothing,
       .text = "ws closed"},
      {.name = "the connection ends before the commit",
       .setup =
           [](StreamRig& r) {
             // A completed message does not finish the session before the commit either, so the
             // end of the connection still discards "hello" and fails.
             r.realtime.script(script_with([](RtScript& s) {
               s.on_appends = {RtAction::completed("hello"), RtAction::end()};
             }));
           },
       .drive = nothing,
       .text = "ws closed"},
      {.name = "closed after the commit with white space only",
       .setup =
           [](StreamRig& r) {
             // The ideographic space U+3000 makes sure that the check for an empty transcript
             // knows white space outside ASCII. A transcript with any other character is kept with
             // its blanks, as the transcript test shows.
             r.realtime.script(script_with([](RtScript& s) {
               s.on_commit = {RtAction::delta(" \t\n\u3000 "), RtAction::close()};
             }));
           },
       .drive = commit_after_first_append,
       .text = "ws closed"},
      {.name = "the connection is reset after the commit",
       .setup =
           [](StreamRig& r) {
             // A reset is an error of the connection and drops the partial text, unlike an orderly
             // end after the commit, which keeps what was transcribed.
             r.realtime.script(script_with([](RtScript& s) {
               s.on_commit = {RtAction::delta("partial"), RtAction::reset()};
             }));
           },
       .drive = commit_after_first_append,
       .prefix = "ws recv: "},
      {.name = "a text frame that is not UTF-8",
       .setup =
           [](StreamRig& r) {
             // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one, so the frame is
             // invalid before any JSON is looked at.
             r.realtime.script(
                 script_with([](RtScript& s) { s.on_open = {RtAction::text("\xC3\x28")}; }));
           },
       .drive = nothing,
       .prefix = "ws recv: "},
      {.name = "100 MB of deltas end at the transcript's bound",
       .setup =
           [](StreamRig& r) {
             r.realtime.script(script_with([](RtScript& s) {
               // Each delta is 65536 bytes, so sixteen of them make exactly 1048576 and the
               // seventeenth goes past the bound. The session has to stop there and not gather the
               // whole 104857600 bytes.
               s.on_open = {RtAction::repeated(RtAction::delta(std::string(64 * 1024, 'w')), 1600)};
             }));
           },
       .drive = nothing,
       .text = "ws recv: the transcript grew past 1048576 bytes"},
      {.name = "a message past the size bound",
       .setup =
           [](StreamRig& r) {
             r.realtime.script(script_with([](RtScript& s) {
               // The text alone already has the maximum size, so the JSON around it pushes the
               // message over the limit.
               s.on_open = {RtAction::delta(std::string(ws::kMaxMessageBytes, 'w'))};
             }));
           },
       .drive = nothing,
       .prefix = "ws recv: "},
      {.name = "an append cannot be written",
       .setup =
           [](StreamRig& r) {
             // The large append cannot finish while the peer holds its reads, so the reset after
             // 500 ms strikes during the write. The hold is ten times longer, which keeps the peer
             // from draining the data first.
             big_audio(r);
             r.realtime.script(script_with([](RtScript& s) {
               s.hold_reads = scaled(5s);
               s.on_open = {RtAction::sleep(scaled(500ms)), RtAction::reset()};
             }));
           },
       .drive = nothing,
       .prefix = "ws send: "},
      {.name = "an append lost to the service's close, though it had sent text before",
       .setup =
           [](StreamRig& r) {
             r.realtime.script(script_with([](RtScript& s) {
               // Past any wait below: the close ends the hold.
               s.hold_reads = std::chrono::minutes(10);
               // Text received early must not turn the lost audio into a success; the row expects
               // the send failure in spite of it.
               s.on_open = {RtAction::delta("heard")};
             }));
           },
       .drive =
           [](StreamRig& r) {
             // The delta is sent on the upgrade; then an append the service does
             // not read holds the connection's writing while the service closes,
             // so the next append never leaves. Its audio is in no transcript.
             ASSERT_TRUE(r.wait_upgraded());
             // The 4800 frames already buffered come to 0.1 s, about 4800 bytes of PCM or 6400 in
             // base64. More than 64 KiB unread can therefore only mean that this large append is
             // on its way.
             big_audio(r);
             // Far more than the first append's audio waits unread: the big one
             // is being written, and the audio below is not part of it.
             ASSERT_TRUE(r.realtime.wait_for(
                 [](const RtConnection& c) { return c.unread_while_held > 64 * 1024; },
                 scaled(std::chrono::milliseconds(30s))));
             r.add(testing::test_audio(4800, 2));
             r.commit();
             // The close comes last, after the small piece of audio and the commit are in place.
             // Closing earlier would test a close before the commit, which has another failure
             // text.
             r.realtime.act({RtAction::close()});
           },
       .prefix = "ws send: "},
      {.name = "the commit cannot be written",
       .setup = [](StreamRig&) {},
       .drive =
           [](StreamRig& r) {
             // With every worker held, the Commit is queued before the session
             // can see the reset that follows it; it then meets a dead socket.
             ASSERT_TRUE(r.wait_appends(1));
             // The first append has left by now, so the reset meets the commit. Were an append
             // still being written, the failure would read "ws send: " instead.
             auto held = testing::hold_threads(r.runtime, 4, scaled(1s), false);
             r.commit();
             r.realtime.act({RtAction::reset()});
             ASSERT_TRUE(r.wait_ended());
           },
       .prefix = "ws commit: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamRig r(GetParam());
    // A row has audio to send unless its setup changes that. It is added before the setup, so
    // big_audio in a setup comes behind these frames.
    if (r.buffer->size() == 0) r.add(testing::test_audio(4800, 2));
    // The setup must run before the start, because it changes the addresses, the answers and the
    // scripts the session is about to use.
    row.setup(r);
    r.start(48000, 2);
    row.drive(r);
    const auto out = r.result();
    // An ASSERT here ends the whole test and the remaining rows are not run; the trace names the
    // row at which it stopped.
    ASSERT_TRUE(out.has_value()) << "no outcome";
    ASSERT_FALSE(out->ok()) << testing::show(out);
    if (row.prefix.empty()) {
      EXPECT_EQ(out->error(), row.text);
    } else {
      EXPECT_EQ(out->error().substr(0, row.prefix.size()), row.prefix) << out->error();
      // The libraries' wording may differ between platforms, so only its presence is required
      // after our own prefix.
      EXPECT_GT(out->error().size(), row.prefix.size()) << "the library's reason is missing";
    }
    // This separates failures found before any connection to the realtime peer from those on an
    // open one. The bad secret with a line feed, for example, must be caught with no connection
    // made.
    EXPECT_EQ(r.realtime.connections() > 0, row.connects);
    // No failure sends a close frame of its own (the WebSocket layer still
    // fails a connection whose peer broke the protocol with a coded one).
    if (row.connects) {
      // Only rows with a connection have an end to wait for. The wait also makes sure that a late
      // close frame would be in the record before it is searched.
      ASSERT_TRUE(r.wait_ended());
      for (const auto& m : r.seen().received) {
        EXPECT_FALSE(m.kind == K::Close && m.text.empty()) << "a close frame of the session's own";
      }
    }
  }
}

// Not parameterised, since a plain connection has no certificate to check.
TEST(StreamSessionTls, TheCertificateAndTheHostNameAreChecked) {
  struct Row {
    const char* name;
    std::function<void(StreamRig&)> setup;
  };
  const Row rows[] = {
      {"a CA the system does not trust", [](StreamRig& r) { r.net.realtime_ca_file.clear(); }},
      {"a name the certificate does not carry",
       [](StreamRig& r) {
         // This name leads to the same listener on the same port and the CA file stays set, so the
         // host name is the only thing left to fail.
         r.net.realtime_base = "wss://localhost:" + std::to_string(r.realtime.port());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamRig r(Wire::Tls);
    row.setup(r);
    r.add(testing::test_audio(4800, 2));
    r.start(48000, 2);
    const auto out = r.result();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    // The prefix "ws connect: tls:" is 16 characters long; what follows is the TLS library's own
    // reason.
    EXPECT_EQ(out->error().substr(0, 16), "ws connect: tls:") << out->error();
    // The secret travels in the upgrade request, so a connection that fails before the upgrade has
    // not given it to an unverified peer.
    EXPECT_FALSE(r.seen().upgraded);
  }
}

TEST_P(StreamSession, ACommitWaitingAtTheStartSendsEverythingOnceThenCommits) {
  const auto audio = testing::test_audio(24000, 2);
  rig.add(audio);
  rig.realtime.script(
      script_with([](RtScript& s) { s.on_commit = {RtAction::completed("all of it")}; }));
  // Queued before the start, the commit is already waiting when the session first looks at its
  // queue. The buffered audio must still go out ahead of it, in a single append.
  ASSERT_TRUE(rig.commit());
  rig.start(48000, 2);
  EXPECT_EQ(testing::show(rig.result()), "ok: all of it | res-1");
  ASSERT_TRUE(rig.wait_ended());
  const auto c = rig.seen();
  EXPECT_EQ(c.kinds(), (std::vector<K>{K::Append, K::Commit, K::Close, K::End}));
  EXPECT_EQ(c.pcm, pcm_of(audio, 2, 48000));
}

TEST_P(StreamSession, AfterTheCommitNothingMoreIsSent) {
  rig.add(testing::test_audio(4800, 2));
  rig.realtime.script(script_with([](RtScript& s) {
    // Long enough for several ticks, a second Commit and the queue closing.
    s.on_commit = {RtAction::sleep(scaled(900ms)), RtAction::completed("done")};
  }));
  rig.start(48000, 2);
  ASSERT_TRUE(rig.wait_appends(1));
  ASSERT_TRUE(rig.commit());
  // The peer must have the first commit in hand, otherwise the audio added next could still be
  // sent legitimately with it.
  ASSERT_TRUE(rig.realtime.wait_for(
      [](const RtConnection& c) { return c.count(K::Commit) == 1; }, scaled(5s)));
  rig.add(testing::test_audio(9600, 2, 2400));  // new audio after the commit
  ASSERT_TRUE(rig.commit());
  std::this_thread::sleep_for(scaled(400ms));
  // Dropping the sending side closes the queue. Before a commit this would count as one, so the
  // test checks that it does not produce a second.
  rig.control.reset();  // the queue closing after the commit

  EXPECT_EQ(testing::show(rig.result()), "ok: done | res-1");
  ASSERT_TRUE(rig.wait_ended());
  EXPECT_EQ(rig.seen().kinds(), (std::vector<K>{K::Append, K::Commit, K::Close, K::End}));
}

// The end of the queue stands in for a commit, so a caller that goes away without committing still
// gets the transcript of what was recorded.
TEST_P(StreamSession, TheQueueClosingCommitsOnceWithTheAudioSoFar) {
  struct Row {
    const char* name;
    bool close_before_start;
  };
  for (const Row row : {Row{"closed before the session starts", true},
                        Row{"closed while the session runs", false}}) {
    SCOPED_TRACE(row.name);
    StreamRig r(GetParam());
    auto audio = testing::test_audio(4800, 2);
    r.add(audio);
    r.realtime.script(script_with([](RtScript& s) {
      s.on_commit = {RtAction::sleep(scaled(500ms)), RtAction::completed("closing words")};
    }));
    if (row.close_before_start) r.control.reset();
    r.start(48000, 2);
    if (!row.close_before_start) {
      // The first append is out before more audio is added, so the rest has to be picked up by a
      // later flush or by the one that goes with the commit.
      ASSERT_TRUE(r.wait_appends(1));
      const auto more = testing::test_audio(4800, 2, 4800);
      r.add(more);
      // The expected audio grows in the same order as the buffer, because the sent samples are
      // compared with one conversion of the whole recording.
      audio.insert(audio.end(), more.begin(), more.end());
      r.control.reset();
    }
    EXPECT_EQ(testing::show(r.result()), "ok: closing words | res-1");
    ASSERT_TRUE(r.wait_ended());
    const auto c = r.seen();
    EXPECT_EQ(c.count(K::Commit), 1u);
    EXPECT_EQ(c.kinds().back(), K::End);
    // Whole chunks of an even frame count: the appends join up to the whole conversion.
    EXPECT_EQ(c.pcm, pcm_of(audio, 2, 48000));
    // Nothing after the commit but our close frame.
    const auto kinds = c.kinds();
    // Ticks decide how many appends come before the commit, so the full list is not compared, only
    // the part from the first commit onward.
    const auto commit = std::find(kinds.begin(), kinds.end(), K::Commit);
    EXPECT_EQ(std::vector<K>(commit, kinds.end()), (std::vector<K>{K::Commit, K::Close, K::End}));
  }
}

TEST_P(StreamSession, TheTranscriptIsBuiltFromDeltasAndCompletedMessages) {
  struct Row {
    const char* name;
    // Each list is sent at its own stage: after the upgrade, once audio arrives, and after the
    // commit. An empty list sends nothing at that stage.
    std::vector<RtAction> on_open = {}, on_appends = {}, on_commit = {};
    std::string outcome = {};
  };
  // The first row runs like this: "x" and "y" make "xy", the completed " AB" replaces it, " c " is
  // appended, and the close after the commit returns " AB c " untrimmed. An empty completed text
  // is a success, whereas a close with nothing but blanks is a failure.
  const Row rows[] = {
      {.name = "a completed message before the commit replaces; later deltas append; "
               "a close after the commit keeps the blanks",
       .on_open = {RtAction::delta("x"), RtAction::delta("y")},
       .on_appends = {RtAction::completed(" AB"), RtAction::delta(" c ")},
       .on_commit = {RtAction::close()},
       .outcome = "ok:  AB c  | res-1"},
      {.name = "deltas in the order they arrive, then the completed text wins",
       .on_commit = {RtAction::delta("one "), RtAction::delta("two "), RtAction::delta("three"),
                     RtAction::completed("One two three.")},
       .outcome = "ok: One two three. | res-1"},
      {.name = "an empty completed transcript is a success",
       .on_commit = {RtAction::delta("dropped"), RtAction::completed("")},
       .outcome = "ok:  | res-1"},
      {.name = "a completed message without a transcript string keeps the deltas",
       .on_commit = {RtAction::delta("kept"),
                     RtAction::text(R"({"transcript":7,"type":")"
                                    "conversation.item.input_audio_transcription.completed\"}")},
       .outcome = "ok: kept | res-1"},
      {.name = "the connection ending after the commit keeps what was transcribed",
       .on_commit = {RtAction::delta("so far"), RtAction::end()},
       .outcome = "ok: so far | res-1"},
      {.name = "whatever the session does not know is ignored",
       .on_open = {RtAction::text("not json"), RtAction::text(R"({"no":"type"})"),
                   RtAction::text(R"({"type":5})"), RtAction::text(R"(["array"])"),
                   RtAction::text(R"({"type":"session.created","session":{}})"),
                   RtAction::text(R"({"type":"conversation.item.input_audio_transcription.delta",)"
                                  R"("delta":5})"),
                   RtAction::binary("\x01\x02"), RtAction::ping(), RtAction::delta("kept")},
       .on_commit = {RtAction::delta(" too"), RtAction::close()},
       .outcome = "ok: kept too | res-1"},
      {.name = "JSON nested 100000 deep and 10 MB of binary frames are passed over",
       .on_open = {RtAction::error(std::string(100000, '[') + std::string(100000, ']')),
                   RtAction::text(std::string(100000, '{')),
                   RtAction::repeated(RtAction::binary(std::string(64 * 1024, '\x7f')), 160),
                   RtAction::delta("still here")},
       .on_commit = {RtAction::close()},
       .outcome = "ok: still here | res-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamRig r(GetParam());
    r.add(testing::test_audio(4800, 2));
    // Capturing the row by reference is fine because script_with runs the lambda at once and the
    // lists are copied into the script.
    r.realtime.script(script_with([&](RtScript& s) {
      s.on_open = row.on_open;
      s.on_appends = row.on_appends;
      s.on_commit = row.on_commit;
    }));
    r.start(48000, 2);
    ASSERT_TRUE(r.wait_appends(1));
    // Time for what the service sent so far to be handled before the commit.
    std::this_thread::sleep_for(scaled(300ms));
    r.commit();
    EXPECT_EQ(testing::show(r.result()), row.outcome);
  }
}

// The address is joined to the path without tidying, and an unusable reservation id is no reason
// to fail, unlike an unusable client_secret.
TEST_P(StreamSession, TheSecretAnswerAndTheAddressAreTakenAsGiven) {
  struct Row {
    const char* name;
    std::string url_suffix;  // appended to the engine's base address
    std::string path;        // where the request then arrives
    std::string answer;
    std::string reservation;
  };
  const Row rows[] = {
      {"an engine_url ending in a slash gives two slashes", "/", "//functions/v1/stt-session",
       R"({"client_secret":"rt-secret","reservation_id":"r-2"})", "r-2"},
      {"a null reservation id gives an empty one", "", testing::kMintPath,
       R"({"client_secret":"rt-secret","reservation_id":null})", ""},
      {"a numeric reservation id gives an empty one", "", testing::kMintPath,
       R"({"client_secret":"rt-secret","reservation_id":12,"other":true})", ""},
      {"no reservation id gives an empty one", "", testing::kMintPath,
       R"({"client_secret":"rt-secret"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamRig r(GetParam());
    // With the suffix "/" the base ends in a slash and the path starts with one, so the request
    // arrives at "//functions/v1/stt-session".
    r.engine_url += row.url_suffix;
    r.engine.script(row.path, peers::EngineReply::json(200, row.answer));
    r.realtime.script(script_with([](RtScript& s) { s.on_commit = {RtAction::completed("t")}; }));
    r.add(testing::test_audio(4800, 2));
    ASSERT_TRUE(r.commit());
    r.start(48000, 2);
    EXPECT_EQ(testing::show(r.result()), "ok: t | " + row.reservation);
    // The count is kept per path, so one hit proves both that the slashes were left alone and that
    // the secret was asked for once.
    EXPECT_EQ(r.engine.hits(row.path), 1u);
  }
}

TEST_P(StreamSession, OnlyWholeFramesAreSentAndEachFlushStandsAlone) {
  struct Row {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    std::vector<float> first, later;      // in the buffer at the start; added after a few ticks
    std::vector<size_t> append_samples;   // what the service then receives
  };
  // In the first row three samples at two channels hold one whole frame; the odd 0.25 waits, and
  // the later 0.25 completes the second frame. In the second row the lone frame is used up without
  // giving a sample, so it does not pair with the frame added later.
  const Row rows[] = {
      {.name = "an incomplete frame waits until a later flush finds it complete",
       .rate = 24000,
       .channels = 2,
       .first = {0.5f, 0.5f, 0.25f},
       .later = {0.25f},
       .append_samples = {1, 1}},
      {.name = "a single frame at 48 kHz gives nothing and is never sent later",
       .rate = 48000,
       .channels = 2,
       .first = {0.5f, 0.5f},
       .later = {0.5f, 0.5f},
       .append_samples = {}},
      {.name = "no channels: no audio, but the commit",
       .rate = 24000,
       .channels = 0,
       .first = std::vector<float>(4800, 0.5f),
       .later = std::vector<float>(4800, 0.5f),
       .append_samples = {}},
      {.name = "three frames at 48 kHz give one sample, the next three one more",
       .rate = 48000,
       .channels = 1,
       .first = {0.1f, 0.2f, 0.3f},
       .later = {0.4f, 0.5f, 0.6f},
       .append_samples = {1, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamRig r(GetParam());
    r.realtime.script(script_with([](RtScript& s) { s.on_commit = {RtAction::completed("t")}; }));
    r.add(row.first);
    r.start(row.rate, row.channels);
    // Two of the rows never send an append, so waiting for one would time out; the upgrade is the
    // sign that works for each row.
    ASSERT_TRUE(r.wait_upgraded());
    std::this_thread::sleep_for(scaled(450ms));  // two ticks or more
    r.add(row.later);
    // The later audio gets its own flush from a tick before the commit is queued.
    std::this_thread::sleep_for(scaled(450ms));
    r.commit();
    EXPECT_EQ(testing::show(r.result()), "ok: t | res-1");
    ASSERT_TRUE(r.wait_ended());
    const auto c = r.seen();
    // One entry per append, so the list checks the number of appends as well as their sizes, and
    // an append without samples would show up as a zero.
    std::vector<size_t> samples;
    for (const auto& m : c.received) {
      if (m.kind == K::Append) samples.push_back(m.samples);
    }
    EXPECT_EQ(samples, row.append_samples);
    EXPECT_EQ(c.count(K::Commit), 1u);
    std::string expected;
    if (!row.append_samples.empty()) {
      // Each flush on its own: the first range, then the one completed later.
      std::vector<float> all = row.first;
      all.insert(all.end(), row.later.begin(), row.later.end());
      // The divisor is at least 1, so the remainder below is defined for a channel count of zero
      // too.
      const size_t d = std::max<size_t>(row.channels, 1);
      // The cut is the end of the last whole frame in the first part: 3 samples with 2 channels
      // give 3 - 1 = 2, and 3 samples with 1 channel give 3.
      const size_t cut = row.first.size() - row.first.size() % d;
      // The two ranges are converted separately and then joined. Converting them in one go could
      // pair frames across the cut, which the session does not do.
      expected = pcm_of({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)},
                        row.channels, row.rate) +
                 pcm_of({all.begin() + static_cast<std::ptrdiff_t>(cut), all.end()},
                        row.channels, row.rate);
    }
    EXPECT_EQ(c.pcm, expected);
  }
}

}  // namespace
}  // namespace tavrine
