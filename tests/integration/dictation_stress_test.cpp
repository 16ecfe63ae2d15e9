// Many dictations in a row with the real program on the test desktop: the hotkey
// pressed and released through XTest with random holds and gaps, on the batch
// path, the live path, and the live path with the realtime service absent. After
// the run the program holds no more threads, descriptors or memory than a small
// bound over what it held before, no HUD is left listening or processing, and a
// normal dictation still pastes its text. Runs inside tests/harness/desktop.sh
// and tests/harness/pulse.sh.
//
//   test_dictation_stress --program PATH --target PATH --scripts DIR --cycles N
//                         [--gtest_filter=*Batch*|*Live*|*Absent*]
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "desktop_session.hpp"
#include "peers/engine_server.hpp"
#include "peers/realtime_server.hpp"

// Last: Xlib's macros (None, True, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono_literals;
using namespace tavrine::e2e;
using tavrine::peers::EngineReply;
using tavrine::peers::EngineServer;
using tavrine::peers::Piece;
using tavrine::peers::RealtimeServer;
using tavrine::peers::RtAction;
using tavrine::peers::RtScript;

namespace {

std::string g_program;
std::string g_target;
std::string g_scripts;
int g_cycles = 160;

// What the program holds, from /proc.
struct Holdings {
  long threads = 0;
  long fds = 0;
  long rss_kib = 0;
  long web_private_kib = 0;  // the engine's processes (pages, network), their own memory
};

long private_kib(const fs::path& proc) {
  std::ifstream rollup(proc / "smaps_rollup");
  std::string line;
  long kib = 0;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      kib += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return kib;
}

// The program's children that WebKit started: the web and network processes.
long web_private_kib(int pid) {
  long kib = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    const size_t open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && text.compare(open + 1, 6, "WebKit") == 0) kib += private_kib(e.path());
  }
  return kib;
}

Holdings holdings(int pid) {
  Holdings h;
  h.rss_kib = resident_kib(pid);
  h.web_private_kib = web_private_kib(pid);
  // JavaScriptCore starts its collector's helper threads ("HeapHelper") when
  // a collection wants them and ends them on its own time: they are the
  // engine's, not a task of ours.
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : fs::directory_iterator(tasks)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "HeapHelper") ++h.threads;
  }
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++h.fds;
  }
  return h;
}

std::string describe(const Holdings& h) {
  return std::to_string(h.threads) + " threads, " + std::to_string(h.fds) + " descriptors, " +
         std::to_string(h.rss_kib / 1024) + " MiB resident, web processes " +
         std::to_string(h.web_private_kib / 1024) + " MiB of their own";
}

// The HUD states the page was sent, in order (see scripts/hud_states.js).
std::vector<std::string> hud_states(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  const std::string mark = "hud-state ";
  while (std::getline(in, line)) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
  }
  return out;
}

bool busy(const std::string& state) { return state == "listening" || state == "processing"; }

class Stress : public ::testing::Test {
 protected:
  Stress() : s_(::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) die("no X display");
    f8_ = XKeysymToKeycode(dpy_, XK_F8);
    script_ = s_.home() / "hud_states.js";
    std::ofstream(script_) << read_file(fs::path(g_scripts) / "prelude.js") << "\n"
                           << read_file(fs::path(g_scripts) / "hud_states.js");
  }
  ~Stress() override { XCloseDisplay(dpy_); }

  std::string log() const { return read_file(s_.log_path()); }

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more["TAVRINE_TEST_SCRIPT"] = script_.string();
    more["TAVRINE_TEST_WINDOW"] = "hud";
    return s_.program_env(more);
  }

  void key(bool down) {
    XTestFakeKeyEvent(dpy_, f8_, down ? True : False, 0);
    XFlush(dpy_);
  }

  // Press and release with random holds of 0-800 ms and gaps of 0-300 ms.
  void cycles(int n, std::mt19937& rng) {
    std::uniform_int_distribution<int> hold(0, 800), gap(0, 300);
    for (int i = 0; i < n; ++i) {
      key(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold(rng)));
      key(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    }
  }

  // Waits until the HUD has had no new state for `quiet` and its last one is
  // not a busy one; the states seen, or nothing when that never came. Pastes go
  // one at a time, each waiting up to 2.5 s for a request that nobody sends here
  // (no window has the focus), so a dictation still queued shows its end state
  // within about 6 s of the one before.
  std::optional<std::vector<std::string>> settle(std::chrono::seconds limit,
                                                 std::chrono::milliseconds quiet = 7s) {
    const auto end = Clock::now() + limit;
    size_t seen = 0;
    auto since = Clock::now();
    while (Clock::now() < end) {
      auto states = hud_states(log());
      if (states.size() != seen) {
        seen = states.size();
        since = Clock::now();
      } else if (Clock::now() - since >= quiet && !states.empty() && !busy(states.back())) {
        return states;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // The whole run against a program started with `program_env`; `expected` is
  // what the last, normal dictation must paste.
  void run(const std::map<std::string, std::string>& program_env, const std::string& expected) {
    Child program({g_program}, env(program_env), false, s_.stderr_path());
    ASSERT_TRUE(s_.wait_hotkey()) << log();
    ASSERT_TRUE(s_.wait_log("hud-state watching", 20s)) << log();

    // A few dictations first, so that what is made once (the pools, the capture
    // stream, the connections' caches) is there before the count.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u, %d cycles\n", seed, g_cycles);
    std::mt19937 rng(seed);
    cycles(5, rng);
    ASSERT_TRUE(settle(60s)) << "the warm-up did not settle\n" << log();
    const Holdings before = holdings(program.pid());

    const auto started = Clock::now();
    // The web processes take one step of some tens of MB in their own time,
    // later on a busy machine: a run in thirds tells that step from memory
    // that grows with every dictation.
    std::vector<long> web{before.web_private_kib};
    for (int third = 1; third <= 3; ++third) {
      cycles(g_cycles * third / 3 - g_cycles * (third - 1) / 3, rng);
      if (third == 3) break;
      ASSERT_TRUE(settle(90s)) << "the run did not settle after its third " << third << "\n"
                               << log();
      web.push_back(holdings(program.pid()).web_private_kib);
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    const auto states = settle(90s);
    ASSERT_TRUE(states) << "the HUD was left busy: "
                        << (hud_states(log()).empty() ? "" : hud_states(log()).back()) << "\n"
                        << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
    const Holdings after = holdings(program.pid());
    web.push_back(after.web_private_kib);
    std::printf("%d cycles in %.1f s; %zu HUD states; before: %s; after: %s; web processes "
                "after each third: %ld, %ld, %ld MiB\n",
                g_cycles, took, states->size(), describe(before).c_str(), describe(after).c_str(),
                web[1] / 1024, web[2] / 1024, web[3] / 1024);

    // The pools are of a fixed size and the hotkey's poll thread lives only
    // while the key is down: a thread more is a task still winding down.
    EXPECT_LE(after.threads, before.threads + 1) << describe(after);
    // A socket of a request that was cut short may still be closing.
    EXPECT_LE(after.fds, before.fds + 2) << describe(after);
    // The allocator keeps some freed memory; one recording kept per cycle
    // (about 150 KiB for 0.4 s at 48 kHz stereo) would pass this by far.
    EXPECT_LE(after.rss_kib, before.rss_kib + 16 * 1024) << describe(after);
    // The pages show every state of every dictation; what each would leave
    // behind (about 200 KiB once) adds up to far more than this in every third.
    const long least_growth = std::min({web[1] - web[0], web[2] - web[1], web[3] - web[2]});
    EXPECT_LE(least_growth, 6 * 1024) << "the web processes grew in every third of the run";

    // And a normal dictation still pastes its text.
    Child target({g_target}, {}, true);
    ASSERT_TRUE(target.wait_line([](const std::string& l) { return l == "focused"; }, 30s));
    ASSERT_TRUE(s_.dictate()) << log();
    const auto got = target.wait_line(
        [&](const std::string& l) { return l == "text " + hex_encode(expected); }, 40s);
    EXPECT_TRUE(got.has_value()) << "the window got: "
                                 << (target.timed_lines().empty()
                                         ? std::string("nothing")
                                         : hex_decode(target.timed_lines().back().second.substr(5)))
                                 << "\n"
                                 << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
    EXPECT_TRUE(settle(30s)) << "the HUD was left busy after the last dictation";
    program.stop();
    target.stop();
  }

  DesktopSession s_;
  Display* dpy_ = nullptr;
  KeyCode f8_ = 0;
  fs::path script_;
};

const std::string kBatchText = "Stress batch text.";
const std::string kFinalText = "Stress live text. Done!";

void script_batch(EngineServer& engine) {
  nlohmann::json answer = {{"english", kBatchText}, {"arabic", ""}};
  engine.script("/functions/v1/transcribe", EngineReply::json(200, answer.dump()));
}

TEST_F(Stress, BatchPath) {
  EngineServer engine;
  script_batch(engine);
  s_.write_config(engine.base_url(), false);
  run({}, kBatchText);
}

TEST_F(Stress, LivePath) {
  EngineServer engine;
  RealtimeServer realtime(RealtimeServer::Transport::Plain, s_.home());
  engine.script("/functions/v1/stt-session",
                EngineReply::json(200, R"({"client_secret":"rt-secret","reservation_id":"res-7"})"));
  RtScript rt;
  rt.on_commit = {RtAction::delta("stress live "), RtAction::completed("stress live text done")};
  realtime.script(rt);
  engine.script("/functions/v1/finalize",
                EngineReply::chunked({Piece{0ms, "Stress live text."}, Piece{50ms, " Done!"}}));
  script_batch(engine);
  s_.write_config(engine.base_url(), true);
  run({{"TAVRINE_REALTIME_URL", realtime.base()}}, kFinalText);
}

// Nothing listens on the realtime address: every live session fails to open,
// and the dictation falls back to the batch request.
TEST_F(Stress, LivePathWithTheServiceAbsent) {
  EngineServer engine;
  engine.script("/functions/v1/stt-session",
                EngineReply::json(200, R"({"client_secret":"rt-secret","reservation_id":"res-7"})"));
  script_batch(engine);
  s_.write_config(engine.base_url(), true);
  run({{"TAVRINE_REALTIME_URL", "ws://127.0.0.1:9"}}, kBatchText);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--program") g_program = argv[i + 1];
    if (a == "--target") g_target = argv[i + 1];
    if (a == "--scripts") g_scripts = argv[i + 1];
    if (a == "--cycles") g_cycles = std::stoi(argv[i + 1]);
  }
  if (g_program.empty() || g_target.empty() || g_scripts.empty())
    die("usage: --program PATH --target PATH --scripts DIR [--cycles N]");
  return RUN_ALL_TESTS();
}
