// A whole dictation the live way: the hotkey, the real recorder on the fake
// audio host, the real streaming session against the realtime peer, the commit,
// the final text streamed back by the engine peer and pasted sentence by sentence.
#include <gtest/gtest.h>

#include "fixtures/dictation_fixture.hpp"
#include "pipeline/cancel.hpp"
#include "pipeline/dictation.hpp"
#include "realtime_server.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using peers::RtAction;
using peers::RtReceived;
using testing::DictationTest;
using testing::hud;
using testing::hud_done;
using testing::kFinalize;
using testing::kMintPath;
using testing::kTranscribe;

// Runs DictationTest with streaming on and a local realtime peer. The scripted mint reply supplies
// a client secret and a reservation id, which the session then needs in two places: the secret on
// its realtime connection and the id in the finalize request. Tests script what the peer does on a
// commit, speak through dictate(), and check the HUD, the clipboard and both peers' records.
class LiveDictationTest : public DictationTest {
 public:
  void configure_net(EngineNet& net) override { net.realtime_base = realtime_->base(); }
  void SetUp() override {
    DictationTest::SetUp();
    set_config([](Config& c) { c.streaming = true; });
    engine_->script(kMintPath,
                    peers::EngineReply::json(
                        200, R"({"client_secret":"rt-secret","reservation_id":"res-42"})"));
  }

  // Speaks until the realtime peer has had some audio on its n-th connection,
  // then lets go.
  void dictate(size_t connection = 0) {
    on_hotkey_event(shell_, ShortcutState::Pressed);
    // Ten pieces of 0.1 s make 1.0 s of audio, spread over at least 600 ms so the session has time
    // to connect while the key is held.
    for (int i = 0; i < 10; ++i) {
      feed(0.1);
      std::this_thread::sleep_for(60ms);
    }
    // Releasing before any audio arrived could end the dictation before its session is live, and
    // the tests would then not reach the commit they script.
    ASSERT_TRUE(realtime_->wait_for(
        [](const peers::RtConnection& c) { return c.count(RtReceived::Kind::Append) > 0; },
        testing::scaled(5s), connection));
    on_hotkey_event(shell_, ShortcutState::Released);
  }

  // Declared before realtime_, whose initializer uses its path: members are built in this order
  // and destroyed in reverse, so the directory outlives the server.
  testing::TempDir rt_dir_;
  std::unique_ptr<peers::RealtimeServer> realtime_ = std::make_unique<peers::RealtimeServer>(
      peers::RealtimeServer::Transport::Plain, rt_dir_.path());
};

// A canceled dictation closes its session without a commit: no final text is
// asked for and nothing is pasted.
TEST_F(LiveDictationTest, ACanceledDictationClosesItsSessionWithoutACommit) {
  peers::RtScript script;
  // If a commit did slip through, the peer would answer it with text, and the checks below would
  // have something to catch.
  script.on_commit = {RtAction::completed("hola")};
  realtime_->script(script);
  on_hotkey_event(shell_, ShortcutState::Pressed);
  for (int i = 0; i < 10; ++i) {
    feed(0.1);
    std::this_thread::sleep_for(60ms);
  }
  // The cancel has to hit an open session; with no connection, the missing commit would prove
  // nothing.
  ASSERT_TRUE(realtime_->wait_for(
      [](const peers::RtConnection& c) { return c.count(RtReceived::Kind::Append) > 0; },
      testing::scaled(5s)));
  // Comes before the release, which would otherwise stop the dictation normally and lead to a
  // commit.
  cancel_dictation(shell_, fsm().dictation);
  on_hotkey_event(shell_, ShortcutState::Released);
  ASSERT_TRUE(realtime_->wait_for(
      [](const peers::RtConnection& c) { return c.count(RtReceived::Kind::Close) > 0; },
      testing::scaled(5s)))
      << "the session was not closed";
  // The zero counts below mean something only once the background work has ended.
  wait_idle();
  EXPECT_EQ(realtime_->connection().count(RtReceived::Kind::Commit), 0u);
  EXPECT_EQ(engine_->hits(kFinalize), 0u);
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud("canceled")}));
  EXPECT_FALSE(clipboard_->content().has_value());
}

TEST_F(LiveDictationTest, TheLiveTranscriptIsFinalizedAndPastedAsItStreams) {
  peers::RtScript script;
  // The completed text replaces the delta, and its outer spaces survive into both the finalize
  // body and the HUD.
  script.on_commit = {RtAction::delta("hola"), RtAction::completed("  hola mundo  ")};
  realtime_->script(script);
  engine_->script(kFinalize,
                  peers::EngineReply::chunked({{0ms, "Hello world."}, {150ms, " Bye."}}));

  dictate();
  ASSERT_TRUE(wait_huds(3, 15s));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud("processing"),
                                              hud_done("Hello world. Bye.", "  hola mundo  ")}));
  // Two sets, one per sentence. The second keeps its leading space, so the pasted pieces join to
  // the "Hello world. Bye." shown on the HUD.
  EXPECT_EQ(clipboard_->sets(), (std::vector<std::string>{"Hello world.", " Bye."}));

  const auto connection = realtime_->connection();
  ASSERT_NE(connection.header("Authorization"), nullptr);
  EXPECT_EQ(*connection.header("Authorization"), "Bearer rt-secret");
  EXPECT_EQ(connection.count(RtReceived::Kind::Commit), 1u);
  const auto finalize = engine_->requests(kFinalize);
  ASSERT_EQ(finalize.size(), 1u);
  const Json body = Json::parse(finalize[0].body);
  EXPECT_EQ(body.at("reservation_id"), "res-42");
  EXPECT_EQ(body.at("transcript"), "  hola mundo  ");
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(Json::parse(engine_->requests(kMintPath).at(0).body),
            Json({{"device_id", "vad-odiriv-u1"}}));
  EXPECT_EQ(engine_->hits(kTranscribe), 0u);
  // Both fallback messages, "stream failed/empty" and "stream finalize failed: ", begin with
  // "stream ", so a zero count rules out either.
  EXPECT_EQ(count_logged_prefix("stream "), 0u);
}

TEST_F(LiveDictationTest, AServiceErrorFallsBackToTheBatchRequest) {
  peers::RtScript script;
  // The error comes only after the commit, so the session was working until then; with no final
  // transcript, finalize is not called and the batch request supplies the text.
  script.on_commit = {RtAction::error(R"({"message":"busy"})")};
  realtime_->script(script);
  engine_->script(kTranscribe,
                  peers::EngineReply::json(200, R"({"english":"From the batch.","arabic":"b"})"));

  dictate();
  ASSERT_TRUE(wait_huds(3, 15s));
  EXPECT_EQ(huds().back(), hud_done("From the batch.", "b"));
  EXPECT_TRUE(logged("stream failed/empty \xE2\x80\x94 batch fallback"));
  EXPECT_EQ(engine_->hits(kFinalize), 0u);
  EXPECT_EQ(clipboard_->sets(), std::vector<std::string>{"From the batch."});
}

TEST_F(LiveDictationTest, AMisbehavingPeerEndsInTheBatchTextAndTheNextDictationGoesLive) {
  struct Row {
    const char* name;
    std::vector<RtAction> on_commit;
    // Set only for the row whose session yields a transcript; the others fail before finalize is
    // reached.
    std::optional<peers::EngineReply> finalize = {};
    std::string logged_prefix;
  };
  std::vector<peers::Piece> flood;
  // The <= makes the total exceed the bound: for a bound of 128 KiB, sent takes 0, 64 and 128 KiB,
  // giving three pieces or 192 KiB. No piece holds a sentence end, so nothing is ready to paste
  // early.
  for (size_t sent = 0; sent <= kMaxEngineAnswerBytes; sent += 64 * 1024)
    flood.push_back({0ms, std::string(64 * 1024, 'a')});
  // The first row repeats a 64 KiB delta 1600 times, 104,857,600 bytes in all. In the second, C3
  // opens a two-byte UTF-8 sequence that 28 cannot continue.
  const Row rows[] = {
      {.name = "100 MB of deltas",
       .on_commit = {RtAction::repeated(RtAction::delta(std::string(64 * 1024, 'w')), 1600)},
       .logged_prefix = "stream failed/empty"},
      {.name = "a text frame that is not UTF-8",
       .on_commit = {RtAction::text("\xC3\x28")},
       .logged_prefix = "stream failed/empty"},
      {.name = "a final text past the size bound without a sentence end",
       .on_commit = {RtAction::completed("hola")},
       .finalize = peers::EngineReply::chunked(flood),
       .logged_prefix = "stream finalize failed: "},
  };
  engine_->script(kTranscribe,
                  peers::EngineReply::json(200, R"({"english":"From the batch.","arabic":"b"})"));
  // Each row opens two connections, a bad one and a good one, so the rows use 0 and 1, 2 and 3, 4
  // and 5. A stale index would find an earlier connection's audio and release the key too soon.
  size_t connection = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_huds();
    auto clipboard = std::make_shared<testing::FakeClipboard>();
    shell_->facilities().clipboard = clipboard;
    // The log is kept across rows and the first two share a prefix, so the second row starts from
    // 1 and must end at 2.
    const size_t fallbacks = count_logged_prefix(row.logged_prefix);

    peers::RtScript bad;
    bad.on_commit = row.on_commit;
    realtime_->script(bad);
    if (row.finalize) engine_->script(kFinalize, *row.finalize);
    dictate(connection++);
    ASSERT_TRUE(wait_huds(3, 20s));
    EXPECT_EQ(huds().back(), hud_done("From the batch.", "b"));
    EXPECT_EQ(count_logged_prefix(row.logged_prefix), fallbacks + 1);
    // Exactly one set: no part of the failed live text was pasted before the fallback.
    EXPECT_EQ(clipboard->sets(), std::vector<std::string>{"From the batch."});

    // The program is ready for the next dictation, which goes the live way.
    clear_huds();
    peers::RtScript good;
    good.on_commit = {RtAction::completed("bien")};
    realtime_->script(good);
    // Also replaces the flood that the last row left scripted on this path.
    engine_->script(kFinalize, peers::EngineReply::chunked({{0ms, "Fine."}}));
    dictate(connection++);
    ASSERT_TRUE(wait_huds(3, 15s));
    EXPECT_EQ(huds().back(), hud_done("Fine.", "bien"));
    // The clipboard is shared by both halves of the row, so the batch text still comes first.
    EXPECT_EQ(clipboard->sets(), (std::vector<std::string>{"From the batch.", "Fine."}));
  }
}

}  // namespace
}  // namespace tavrine
