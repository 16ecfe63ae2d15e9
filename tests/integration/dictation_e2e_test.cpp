// A whole dictation with the real program on the test desktop: a focused text
// window of our own, the hotkey held through XTest while spoken audio plays into
// the private PulseAudio server, then released; the peers answer and the text
// must arrive in the window. Runs inside tests/harness/desktop.sh and
// tests/harness/pulse.sh.
//
//   test_dictation_e2e --program PATH --target PATH [gtest flags]
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "desktop_session.hpp"
#include "peers/engine_server.hpp"
#include "peers/realtime_server.hpp"
#include "update/minisign.hpp"

using namespace std::chrono_literals;
using namespace tavrine::e2e;
using tavrine::peers::EngineReply;
using tavrine::peers::EngineServer;
using tavrine::peers::Piece;
using tavrine::peers::RealtimeServer;
using tavrine::peers::RtAction;
using tavrine::peers::RtReceived;
using tavrine::peers::RtScript;

namespace {

std::string g_program;
std::string g_target;

class Desktop : public ::testing::Test {
 protected:
  Desktop() : s_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  void TearDown() override {
    if (run_and_wait({"setxkbmap", "us"}) != 0) ADD_FAILURE() << "setxkbmap us failed";
  }
  std::string log() const { return read_file(s_.log_path()); }
  // A page script that marks every HUD state in the log ("hud-state done").
  std::string hud_states_script() const {
    const fs::path scripts = fs::path(__FILE__).parent_path() / "scripts";
    const fs::path script = s_.home() / "hud_states.js";
    std::ofstream(script) << read_file(scripts / "prelude.js") << "\n"
                          << read_file(scripts / "hud_states.js");
    return script.string();
  }

  // The composited screen's HUD area (420 x 64 at its place on a 1920 x 1080
  // screen), saved as out/NAME.png; its pixels as RGB.
  std::string hud_shot(const std::string& name) {
    const fs::path dir = std::getenv("TAVRINE_E2E_OUT") ? std::getenv("TAVRINE_E2E_OUT") : "e2e-out";
    fs::create_directories(dir);
    const fs::path png = dir / (name + ".png");
    const fs::path raw = s_.home() / (name + ".rgb");
    EXPECT_EQ(run_and_wait({"import", "-window", "root", "-crop", "420x64+750+992", png.string()}),
              0);
    EXPECT_EQ(run_and_wait({"convert", png.string(), "-depth", "8", "rgb:" + raw.string()}), 0);
    return read_file(raw);
  }
  // How many pixels are within `tol` of the colour.
  static size_t count_near(const std::string& rgb, int r, int g, int b, int tol = 12) {
    size_t n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
      const auto* p = reinterpret_cast<const unsigned char*>(rgb.data() + i);
      if (std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol) ++n;
    }
    return n;
  }

  DesktopSession s_;
};

class Dictation : public Desktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(Dictation, BatchPathPastesTheEnginesTextIntoTheFocusedWindow) {
  const std::string layout = GetParam();
  ASSERT_EQ(run_and_wait({"setxkbmap", layout}), 0);

  EngineServer engine;
  const std::string final_text = "Hello world, مرحبا بالعالم.";
  nlohmann::json answer = {{"english", final_text}, {"arabic", "مرحبا بالعالم"}};
  engine.script("/functions/v1/transcribe", EngineReply::json(200, answer.dump()));
  s_.write_config(engine.base_url(), false);

  Child target({g_target}, {}, true);
  ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));

  Child program({g_program}, s_.program_env({}), false, s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());

  DesktopSession::Timings t;
  // While the key is held the HUD shows "listening": its charcoal pill with coral bars.
  std::string listening;
  // Joined on every path: a failed dictation below must not end the suite.
  std::jthread shot([&] {
    if (s_.wait_log("started, cue hold", 10s)) {
      std::this_thread::sleep_for(500ms);
      listening = hud_shot(std::string("hud-listening-") + GetParam());

    }
  });
  ASSERT_TRUE(s_.dictate(&t));
  shot.join();
  EXPECT_GT(count_near(listening, 0x1e, 0x1e, 0x1e), 2000u) << "no pill while listening";
  EXPECT_GT(count_near(listening, 0xff, 0x6b, 0x4a, 30), 20u) << "no coral bars while listening";
  const double held_s = std::chrono::duration<double>(t.release - t.press).count();

  ASSERT_TRUE(engine.wait_for_hits("/functions/v1/transcribe", 1, 20s))
      << log() << read_file(s_.stderr_path());
  const auto req = engine.requests("/functions/v1/transcribe").at(0);
  const auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["device_id"], "vad-odiriv-u1");
  EXPECT_EQ(body["mime"], "audio/wav");
  const auto wav = tavrine::decode_base64(body["audio_b64"].get<std::string>());
  ASSERT_TRUE(wav.ok()) << wav.error();
  uint32_t rate = 0;
  uint16_t channels = 0;
  const double secs = wav_seconds(*wav, &rate, &channels);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(channels, 1u);
  // The capture holds the speech and the silence around it, never more than the
  // key was held.
  EXPECT_GT(secs, s_.played_seconds());
  EXPECT_LT(secs, held_s + 0.5);
  EXPECT_NEAR(body["duration"].get<double>(), secs, 0.05);

  const std::string want_hex = hex_encode(final_text);
  auto got = target.wait_line([&](const std::string& l) { return l == "text " + want_hex; }, 30s);
  EXPECT_TRUE(got.has_value()) << "the window got: "
                               << [&] {
                                    auto lines = target.timed_lines();
                                    return lines.empty() ? std::string("nothing")
                                                         : hex_decode(lines.back().second.substr(5));
                                  }()
                               << "\n" << log();

  // "done": the pill with the result text.
  std::this_thread::sleep_for(300ms);
  const std::string done = hud_shot(std::string("hud-done-") + GetParam());
  EXPECT_GT(count_near(done, 0x1e, 0x1e, 0x1e), 2000u) << "no pill after the paste";
  EXPECT_GT(count_near(done, 0xff, 0xff, 0xff, 40), 20u) << "no text in the done pill";

  // The last line follows the paste.
  EXPECT_TRUE(s_.wait_log("inject: done → pasted (text kept in clipboard)", 5s));
  const std::string lines = log();
  EXPECT_NE(lines.find("stopped, finish follows"), std::string::npos) << lines;
  EXPECT_NE(lines.find("inject: clipboard set, verified=true"), std::string::npos) << lines;
  program.stop();
  target.stop();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A long recording's buffers go back to the system once the dictation is over,
// however long it was and however many came before: a day of long dictations
// must not leave the program tens of MB larger each time.
TEST_F(Desktop, LongDictationsGiveTheirMemoryBack) {
  EngineServer engine;
  nlohmann::json answer = {{"english", "Long one."}, {"arabic", ""}};
  engine.script("/functions/v1/transcribe", EngineReply::json(200, answer.dump()));
  s_.write_config(engine.base_url(), false);
  Child target({g_target}, {}, true);
  ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));
  Child program({g_program}, s_.program_env({}), false, s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());

  const std::string ended = "inject: done";
  auto hold = [&](std::chrono::milliseconds how_long, size_t dictation) {
    ASSERT_EQ(run_and_wait({"xdotool", "keydown", "F8"}), 0);
    std::this_thread::sleep_for(how_long);
    ASSERT_EQ(run_and_wait({"xdotool", "keyup", "F8"}), 0);
    const auto limit = Clock::now() + 60s;
    while (count_of(log(), ended) < dictation && Clock::now() < limit) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(count_of(log(), ended), dictation) << log();
  };
  // What is made once (pools, the capture stream, the connection) is made first.
  hold(3s, 1);
  std::this_thread::sleep_for(1s);
  const long before = resident_kib(program.pid());
  for (size_t n = 2; n <= 3; ++n) {
    hold(25s, n);
    std::this_thread::sleep_for(1s);
    const long after = resident_kib(program.pid());
    std::printf("after dictation %zu: %ld MiB resident, %ld MiB before the long ones\n", n,
                after / 1024, before / 1024);
    // 25 s of capture is about 10 MB at 48 kHz stereo, and more in its copies.
    EXPECT_LE(after, before + 6 * 1024)
        << "after dictation " << n << ": " << after / 1024 << " MiB resident, "
        << before / 1024 << " MiB before the long ones";
  }
  program.stop();
  target.stop();
}

// The live path: audio streams while the key is held, the transcript goes to the
// final-text request, and each sentence is pasted while the body still arrives.
TEST_F(Desktop, LivePathStreamsAndPastesSentenceBySentence) {
  EngineServer engine;
  RealtimeServer realtime(RealtimeServer::Transport::Plain, s_.home());
  engine.script("/functions/v1/stt-session",
                EngineReply::json(200, R"({"client_secret":"rt-secret","reservation_id":"res-7"})"));
  RtScript rt;
  rt.secret = "rt-secret";
  rt.on_commit = {RtAction::delta("hello world "), RtAction::delta("how are you bye"),
                  RtAction::completed("hello world how are you bye")};
  realtime.script(rt);
  const std::string body = "Hello world. How are you?\nBye";
  engine.script("/functions/v1/finalize",
                EngineReply::chunked({Piece{0ms, "Hello world."}, Piece{300ms, " How are you?\n"},
                                      Piece{300ms, "Bye"}}));
  // A batch answer that must not be used.
  engine.script("/functions/v1/transcribe", EngineReply::json(500, R"({"error":"unused"})"));
  s_.write_config(engine.base_url(), true);

  Child target({g_target}, {}, true);
  ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));
  Child program({g_program}, s_.program_env({{"TAVRINE_REALTIME_URL", realtime.base()}}), false,
                s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());
  ASSERT_TRUE(s_.dictate());

  ASSERT_TRUE(engine.wait_for_hits("/functions/v1/finalize", 1, 40s))
      << log() << read_file(s_.stderr_path());
  const auto fin = nlohmann::json::parse(engine.requests("/functions/v1/finalize").at(0).body);
  EXPECT_EQ(fin["transcript"], "hello world how are you bye");
  EXPECT_EQ(fin["reservation_id"], "res-7");
  EXPECT_EQ(fin["stream"], true);

  auto whole = target.wait_line(
      [&](const std::string& l) { return l == "text " + hex_encode(body); }, 15s);
  ASSERT_TRUE(whole.has_value()) << log();
  EXPECT_EQ(engine.hits("/functions/v1/transcribe"), 0u);

  // The first sentence was in the window while the rest of the body (600 ms of
  // pieces) was still on its way.
  std::optional<std::chrono::steady_clock::time_point> first, last;
  for (const auto& [when, line] : target.timed_lines()) {
    if (line == "text " + hex_encode("Hello world.") && !first) first = when;
    if (line == "text " + hex_encode(body)) last = when;
  }
  ASSERT_TRUE(first && last);
  EXPECT_GT(*last - *first, 400ms);

  // One connection: Authorization with the minted secret, exactly one commit, and
  // 24 kHz audio as long as the recording within one 180 ms step.
  ASSERT_EQ(realtime.connections(), 1u);
  const auto conn = realtime.connection(0);
  ASSERT_NE(conn.header("Authorization"), nullptr);
  EXPECT_EQ(*conn.header("Authorization"), "Bearer rt-secret");
  EXPECT_EQ(conn.count(RtReceived::Kind::Commit), 1u);
  const double streamed_s = static_cast<double>(conn.pcm.size() / 2) / 24000.0;
  EXPECT_NEAR(streamed_s, fin["duration"].get<double>(), 0.18);
  EXPECT_GT(streamed_s, s_.played_seconds());
  program.stop();
  target.stop();
}

// Two live dictations that overlap: the second is held while the first one's
// body still streams, and its short body arrives while the first one's is not
// done. Each sentence must land once, the first dictation's whole text before
// the second's, and no paste keys may go out while F8 is down (its grab would
// eat them).
TEST_F(Desktop, LivePathPastesOverlappingDictationsWholeAndInOrder) {
  EngineServer engine;
  RealtimeServer realtime(RealtimeServer::Transport::Plain, s_.home());
  engine.script("/functions/v1/stt-session",
                EngineReply::json(200, R"({"client_secret":"rt-secret","reservation_id":"res-7"})"));
  RtScript rt;
  rt.secret = "rt-secret";
  rt.on_commit = {RtAction::delta("hello world "), RtAction::completed("hello world")};
  realtime.script(rt);
  // The n-th finalize request gets the n-th body.
  engine.script("/functions/v1/finalize",
                std::vector<EngineReply>{
                    EngineReply::chunked({Piece{0ms, "One alpha. "}, Piece{900ms, "One bravo. "},
                                          Piece{900ms, "One charlie. "},
                                          Piece{900ms, "One delta.\n"}}),
                    EngineReply::chunked({Piece{0ms, "Two echo. "}, Piece{900ms, "Two foxtrot.\n"}}),
                });
  engine.script("/functions/v1/transcribe", EngineReply::json(500, R"({"error":"unused"})"));
  s_.write_config(engine.base_url(), true);

  // The HUD page marks every state it is sent in the log.
  const std::string hud_script = hud_states_script();
  auto hud_states = [&] {
    std::vector<std::string> out;
    std::istringstream in(log());
    const std::string mark = "hud-state ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string state = line.substr(at + mark.size());
      if (state != "watching") out.push_back(std::move(state));
    }
    return out;
  };
  auto count = [](const std::vector<std::string>& v, const char* what) {
    return std::count(v.begin(), v.end(), what);
  };

  // Silence played at a low latency keeps the sink in small blocks, as a real
  // microphone delivers at once: an idle null sink hands a new recording its
  // first audio up to 2 s late, past the whole second hold.
  Child hum({"pacat", "--raw", "--latency-msec=20", "/dev/zero"}, {}, false);
  Child target({g_target}, {}, true);
  ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));
  Child program({g_program},
                s_.program_env({{"TAVRINE_REALTIME_URL", realtime.base()},
                                {"TAVRINE_TEST_SCRIPT", hud_script},
                                {"TAVRINE_TEST_WINDOW", "hud"}}),
                false, s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());
  ASSERT_TRUE(s_.wait_log("hud-state watching", 20s)) << log();

  ASSERT_TRUE(s_.dictate());
  std::this_thread::sleep_for(300ms);
  auto epoch_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_EQ(run_and_wait({"xdotool", "keydown", "F8"}), 0);
  const long long held_from = epoch_ms();
  std::this_thread::sleep_for(1500ms);
  const long long held_to = epoch_ms();
  ASSERT_EQ(run_and_wait({"xdotool", "keyup", "F8"}), 0);

  auto window_text = [&] {
    const auto lines = target.timed_lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->second.starts_with("text ")) return hex_decode(it->second.substr(5));
    return std::string();
  };
  const std::string want = "One alpha. One bravo. One charlie. One delta.\nTwo echo. Two foxtrot.\n";
  const auto got = target.wait_line(
      [&](const std::string& l) { return l == "text " + hex_encode(want); }, 20s);
  EXPECT_TRUE(got.has_value()) << "the window got: " << window_text() << "\n" << log();
  ASSERT_TRUE(engine.wait_for_hits("/functions/v1/finalize", 2, 5s)) << log();

  // Both end in "done" (every piece was taken, nothing left on the clipboard),
  // and once they have, nothing more came into the window.
  const auto end = Clock::now() + 10s;
  while (count(hud_states(), "done") < 2 && Clock::now() < end) std::this_thread::sleep_for(50ms);
  const auto states = hud_states();
  std::string shown;
  for (const auto& st : states) shown += st + " ";
  EXPECT_EQ(count(states, "done"), 2) << "HUD states: " << shown;
  EXPECT_EQ(count(states, "listening"), 2) << "HUD states: " << shown;
  EXPECT_EQ(count(states, "listening") + count(states, "processing") + count(states, "done"),
            static_cast<long>(states.size()))
      << "HUD states: " << shown;
  EXPECT_EQ(window_text(), want);

  // No paste keys went out while F8 was down (50 ms for one already on its way).
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("inject: Ctrl+V sent") == std::string::npos) continue;
    const long long at = std::stoll(line.substr(0, line.find(' ')));
    EXPECT_FALSE(at > held_from + 50 && at < held_to) << "keys sent while F8 was held: " << line;
  }
  program.stop();
  target.stop();
}

// Esc while the hotkey is held drops the dictation: nothing reaches the engine
// or the window, the HUD page shows "canceled", and the next dictation lands.
// Esc is the other programs' whenever no dictation records.
TEST_F(Desktop, EscWhileHoldingCancelsAndTheNextDictationLands) {
  EngineServer engine;
  engine.script("/functions/v1/transcribe",
                EngineReply::json(200, R"({"english":"After the cancel.","arabic":""})"));
  s_.write_config(engine.base_url(), false);
  Child target({g_target}, {}, true);
  ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));
  Child program({g_program},
                s_.program_env({{"TAVRINE_TEST_SCRIPT", hud_states_script()},
                                {"TAVRINE_TEST_WINDOW", "hud"}}),
                false, s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());
  ASSERT_TRUE(s_.wait_log("hud-state watching", 20s)) << log();
  EXPECT_FALSE(key_grabbed_elsewhere("Escape")) << "Esc is taken while idle";

  ASSERT_EQ(run_and_wait({"xdotool", "keydown", "F8"}), 0);
  ASSERT_TRUE(s_.wait_log("started, cue hold", 20s)) << log();
  EXPECT_TRUE(key_grabbed_elsewhere("Escape")) << "Esc is not taken while recording";
  ASSERT_EQ(run_and_wait({"paplay", s_.speech().string()}), 0);
  ASSERT_EQ(run_and_wait({"xdotool", "key", "Escape"}), 0);
  ASSERT_TRUE(s_.wait_log("hud-state canceled", 20s)) << log();
  ASSERT_EQ(run_and_wait({"xdotool", "keyup", "F8"}), 0);
  EXPECT_TRUE(s_.wait_log("canceled, nothing written", 5s)) << log();
  EXPECT_FALSE(key_grabbed_elsewhere("Escape")) << "Esc kept after the cancel";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(engine.hits("/functions/v1/transcribe"), 0u) << log();
  EXPECT_EQ(log().find("stopped, finish follows"), std::string::npos) << log();
  for (const auto& [when, line] : target.timed_lines()) {
    EXPECT_FALSE(line.starts_with("text ")) << "pasted after the cancel: " << line;
  }

  ASSERT_TRUE(s_.dictate());
  auto got = target.wait_line(
      [&](const std::string& l) { return l == "text " + hex_encode("After the cancel."); }, 30s);
  EXPECT_TRUE(got.has_value()) << log();
  EXPECT_EQ(engine.hits("/functions/v1/transcribe"), 1u);
  program.stop();
  target.stop();
}

// A machine with speakers only: its default source is their monitor, which
// plays a tone (a video, a call). Nothing is recorded: the HUD shows the
// microphone's error, nothing reaches the engine or the realtime service, and
// nothing is pasted.
TEST_F(Desktop, WithOnlySpeakersNothingIsRecordedSentOrPasted) {
  struct Restore {
    ~Restore() { (void)run_and_wait({"pactl", "set-default-source", "mic"}); }
  } restore;
  ASSERT_EQ(run_and_wait({"pactl", "set-default-source", "test.monitor"}), 0);
  EngineServer engine;
  RealtimeServer realtime(RealtimeServer::Transport::Plain, s_.home());
  engine.script("/functions/v1/stt-session",
                EngineReply::json(200, R"({"client_secret":"rt-secret","reservation_id":"r"})"));
  engine.script("/functions/v1/transcribe", EngineReply::json(200, R"({"english":"Tone."})"));
  s_.write_config(engine.base_url(), true);
  const fs::path tone = s_.home() / "tone.wav";
  ASSERT_EQ(run_and_wait({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(),
                          "synth", "30", "sine", "1000"}),
            0);
  Child playing({"paplay", tone.string()}, {}, false);

  Child target({g_target}, {}, true);
  ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));
  Child program({g_program},
                s_.program_env({{"TAVRINE_REALTIME_URL", realtime.base()},
                                {"TAVRINE_TEST_SCRIPT", hud_states_script()},
                                {"TAVRINE_TEST_WINDOW", "hud"}}),
                false, s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());
  ASSERT_TRUE(s_.wait_log("hud-state watching", 20s)) << log();
  // The dictation ends at the press: there is no "started" to wait for.
  ASSERT_EQ(run_and_wait({"xdotool", "keydown", "F8"}), 0);
  const bool shown = s_.wait_log("hud-state error", 10s);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(run_and_wait({"xdotool", "keyup", "F8"}), 0);
  ASSERT_TRUE(shown) << log();
  EXPECT_TRUE(s_.wait_log("records nothing, stopped at once", 5s)) << log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(engine.hits("/functions/v1/transcribe"), 0u);
  EXPECT_EQ(engine.hits("/functions/v1/stt-session"), 0u);
  EXPECT_EQ(engine.hits("/functions/v1/finalize"), 0u);
  EXPECT_EQ(realtime.connections(), 0u);
  EXPECT_EQ(log().find("hud-state done"), std::string::npos) << log();
  for (const auto& [when, line] : target.timed_lines()) {
    EXPECT_FALSE(line.starts_with("text ")) << "pasted: " << line;
  }
  program.stop();
  target.stop();
}

// A sound server that hangs before the press (a stalled source never starts):
// the HUD shows the microphone's error within 3 s of the press, while the key
// is still held, not "listening" for the whole hold.
TEST_F(Desktop, AMicrophoneThatNeverStartsIsAnErrorWhileTheKeyIsHeld) {
  EngineServer engine;
  s_.write_config(engine.base_url(), false);
  Child program({g_program},
                s_.program_env({{"TAVRINE_TEST_SCRIPT", hud_states_script()},
                                {"TAVRINE_TEST_WINDOW", "hud"}}),
                false, s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());
  ASSERT_TRUE(s_.wait_log("hud-state watching", 20s)) << log();
  const int server = std::stoi(read_file(fs::path(std::getenv("TAVRINE_PULSE_DIR")) / "pid"));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};
  ASSERT_EQ(run_and_wait({"xdotool", "keydown", "F8"}), 0);
  const auto pressed = Clock::now();
  const bool shown = s_.wait_log("hud-state error", 10s);
  const auto took = Clock::now() - pressed;
  ASSERT_EQ(run_and_wait({"xdotool", "keyup", "F8"}), 0);
  ASSERT_TRUE(shown) << log();
  EXPECT_LT(took, 3s) << "the error came "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after the press";
  EXPECT_TRUE(s_.wait_log("the microphone did not start within 2 s", 1s)) << log();
  EXPECT_EQ(engine.hits("/functions/v1/transcribe"), 0u);
  program.stop();
}

// On the Arabic layout the key at the V position is lent v for the paste. A
// logout's SIGTERM while the paste waits for a busy target must not leave it
// typing "v": the program gives it back on its way out.
TEST_F(Desktop, TheEndOfTheProgramMidPasteGivesTheLentKeyBack) {
  ASSERT_EQ(run_and_wait({"setxkbmap", "ara"}), 0);
  const fs::path keys = s_.home() / "keys.txt";
  // The symbols of the V position, as the server's keyboard description has them.
  auto keymap = [&] {
    EXPECT_EQ(std::system(("xkbcomp -w0 \"$DISPLAY\" '" + keys.string() + "'").c_str()), 0);
    const std::string all = read_file(keys);
    const size_t at = all.find("key <AB04>");
    return at == std::string::npos ? std::string() : all.substr(at, all.find("};", at) - at);
  };
  const std::string arabic = keymap();
  ASSERT_FALSE(arabic.empty());
  ASSERT_EQ(arabic.find(" v,"), std::string::npos) << arabic;

  EngineServer engine;
  engine.script("/functions/v1/transcribe", EngineReply::json(200, R"({"english":"Lent."})"));
  s_.write_config(engine.base_url(), false);
  Child target({g_target}, {}, true);
  ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));
  Child program({g_program}, s_.program_env({}), false, s_.stderr_path());
  ASSERT_TRUE(s_.wait_hotkey());
  ASSERT_TRUE(s_.dictate());
  // The target goes busy before the keys arrive, so the paste waits with the key lent.
  ASSERT_TRUE(s_.wait_log("inject: clipboard set", 20s)) << log();
  target.write_line("stall 4000");
  std::string lent;
  for (int i = 0; i < 100 && lent.find(" v,") == std::string::npos; ++i) {
    lent = keymap();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(lent.find(" v,"), std::string::npos) << "the key was never lent: " << lent;
  program.stop();
  EXPECT_EQ(keymap(), arabic);
  EXPECT_FALSE(fs::exists(s_.home() / "runtime" / "tavrine-lent-key"));
  target.stop();
}

INSTANTIATE_TEST_SUITE_P(Layouts, Dictation, ::testing::Values("us", "ara"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--program") g_program = argv[i + 1];
    if (std::string(argv[i]) == "--target") g_target = argv[i + 1];
  }
  if (g_program.empty() || g_target.empty()) die("usage: --program PATH --target PATH");
  return RUN_ALL_TESTS();
}
