// Latency of whole dictations with the real program on the test desktop, run by
// hand (not a test):
//
//   tests/harness/desktop.sh bash tests/harness/pulse.sh run --
//     build/bench_dictation_latency --program build/tavrine --target build/paste_target
//     [--runs N]     (one command line)
//
// A sine source stands in for the microphone (the null sink's monitor delivers in
// 2 s blocks, which says nothing about a real device); the peers answer at once.
// Figures: key release → text in the focused window (batch path), key press →
// first audio append at the realtime peer, key release → first sentence in the
// window (live path), and the program's CPU while streaming 48 kHz stereo.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop_session.hpp"
#include "peers/engine_server.hpp"
#include "peers/realtime_server.hpp"
#include "pipeline/capture_buffer.hpp"
#include "pipeline/recorder.hpp"
#include "platform/linux/pulse_audio.hpp"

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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts them. The median is the element at n / 2: index 3 of
// 7 samples, and for an even count the upper of the middle two, index 2 of 4.
void report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-44s no sample\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-44s median %7.1f ms  min %7.1f  max %7.1f  (n=%zu)\n", what, v[v.size() / 2],
              v.front(), v.back(), v.size());
}

// utime + stime of a process (or one of its threads), in seconds.
double cpu_seconds(int pid, int tid = 0) {
  std::ifstream in("/proc/" + std::to_string(pid) +
                   (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field is the process name in parentheses, which may itself hold spaces or a ')'.
  // Searching for the last ')' and skipping the space after it makes the first token read below
  // field 3.
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 to keep proc(5)'s field numbers: 14 is utime and 15 is stime, both in
  // clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void use_source(const std::string& name) {
  if (run_and_wait({"pactl", "set-default-source", name}) != 0) die("pactl set-default-source");
}

// The first line from index `since` on that shows exactly `text` in the window.
bool wait_for_text(Child& target, size_t since, const std::string& text, Clock::time_point* when) {
  // The target reports its text in hex, and the whole line is compared: a window that shows more
  // or less than `text` does not match.
  const std::string want = "text " + hex_encode(text);
  const auto end = Clock::now() + 15s;
  while (Clock::now() < end) {
    const auto lines = target.timed_lines();
    // Each poll scans again from `since`. The time handed back is the one stored with the line, so
    // the 1 ms polling adds nothing to the measured latency.
    for (size_t i = since; i < lines.size(); ++i)
      if (lines[i].second == want) {
        *when = lines[i].first;
        return true;
      }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// CPU seconds of each of the process's threads, by name.
std::map<std::string, double> thread_cpu(int pid) {
  std::map<std::string, double> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty map instead of an exception.
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    const std::string comm = read_file(t.path() / "comm");
    // The key is the name without its newline, plus the thread id, so threads that share a name
    // stay apart.
    out[comm.substr(0, comm.find('\n')) + " " + t.path().filename().string()] +=
        cpu_seconds(pid, std::stoi(t.path().filename().string()));
  }
  return out;
}

// Start → first sample in the capture buffer, in process on the real PulseAudio
// host: the part of press → first sample that the program itself controls.
std::vector<double> capture_start(int runs) {
  auto [tx, rx] = tavrine::rt::make_channel<tavrine::RecorderCommand>();
  // The audio host is made on the recorder's own thread. The lambda is mutable because it moves rx
  // on.
  std::thread recorder([rx = std::move(rx)]() mutable {
    tavrine::recorder_thread(tavrine::linux_shell::make_pulse_audio_host(), std::move(rx));
  });
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    (void)tx.send(tavrine::RecorderCommand::Start{});
    tavrine::CaptureBuffer buffer;
    // Asks again, with a new reply channel each time, until a reply carries the buffer. Both this
    // limit of 2 s and the 5 s below count from t0, not from the start of their loop.
    while (!buffer && Clock::now() - t0 < 2s) {
      auto [btx, brx] = tavrine::rt::make_channel<tavrine::BufferReply>();
      (void)tx.send(tavrine::RecorderCommand::GetBuffer{btx});
      auto reply = brx.recv_timeout(500ms);
      if (reply && *reply) buffer = (*reply)->buffer;
    }
    while (buffer && buffer->size() == 0 && Clock::now() - t0 < 5s)
      std::this_thread::sleep_for(1ms);
    // A run that delivered no sample is left out, so n in the report can be below `runs`.
    if (buffer && buffer->size() > 0) out.push_back(ms(Clock::now() - t0));
    // Waits up to 5 s for the stop's reply, so that the next Start does not normally overlap this
    // capture.
    auto [stx, srx] = tavrine::rt::make_channel<tavrine::StopReply>();
    (void)tx.send(tavrine::RecorderCommand::Stop{stx});
    (void)srx.recv_timeout(5s);
  }
  { auto gone = std::move(tx); }
  // The sender has been moved into a local that is already destroyed, so this function no longer
  // holds the recorder's channel open while it waits for the thread.
  recorder.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, target_path;
  int runs = 7;
  // Looks at each argument together with the one after it, so a flag in last place has no value
  // and is ignored, as are unknown arguments.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--program") program = argv[i + 1];
    if (std::string(argv[i]) == "--target") target_path = argv[i + 1];
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  }
  if (program.empty() || target_path.empty())
    die("usage: bench_dictation_latency --program PATH --target PATH [--runs N]");
  if (run_and_wait({"pactl", "load-module", "module-sine-source", "source_name=sine",
                    "rate=48000", "frequency=440"}) != 0)
    die("cannot load module-sine-source");
  // Set before capture_start and before the program starts: the in-process figure and both
  // dictation paths are measured with this source.
  use_source("sine");

  report("capture start → first sample (in process)", capture_start(runs));

  DesktopSession s("bench");
  EngineServer engine;
  RealtimeServer realtime(RealtimeServer::Transport::Plain, s.home());
  const std::string text = "One sentence. Two.";
  engine.script("/functions/v1/transcribe",
                EngineReply::json(200, R"({"english":"One sentence. Two.","arabic":""})"));
  engine.script("/functions/v1/stt-session",
                EngineReply::json(200, R"({"client_secret":"rt-secret","reservation_id":"r"})"));
  engine.script("/functions/v1/finalize",
                EngineReply::chunked({Piece{0ms, "One sentence."}, Piece{0ms, " Two."}}));
  RtScript rt;
  // Differs from the finalize text in case and punctuation, so the raw transcript in the window
  // would not pass for the first sentence.
  rt.on_commit = {RtAction::completed("one sentence two")};
  realtime.script(rt);

  Child target({target_path}, {}, true);
  // The text must land in this window, so no key is sent before it has the focus.
  if (!target.wait_line([](const std::string& l) { return l == "focused"; }, 10s))
    die("the target window never got the focus");

  // Writes the config before the program is launched, and returns only when the hotkey is ready,
  // so the first key press is not lost. `streaming` chooses between the batch and the live path.
  auto start_program = [&](bool streaming) {
    s.write_config(engine.base_url(), streaming);
    auto p = std::make_unique<Child>(std::vector<std::string>{program},
                                     s.program_env({{"TAVRINE_REALTIME_URL", realtime.base()}}),
                                     false, s.stderr_path());
    if (!s.wait_hotkey()) die("the program is not ready");
    return p;
  };
  auto clear = [&] {
    target.write_line("clear");
    std::this_thread::sleep_for(300ms);
  };

  // Batch path.
  {
    auto p = start_program(false);
    std::vector<double> release_to_text;
    for (int i = 0; i < runs; ++i) {
      clear();
      // Counted after the clear and before the key press. Every run yields the same text, so
      // without this index the line of an earlier run would match at once.
      const size_t before = target.timed_lines().size();
      if (run_and_wait({"xdotool", "keydown", "F8"}) != 0) die("xdotool");
      std::this_thread::sleep_for(1500ms);
      if (run_and_wait({"xdotool", "keyup", "F8"}) != 0) die("xdotool");
      // Taken once xdotool has returned, so the time it needs to run is not in the figure.
      const auto release = Clock::now();
      Clock::time_point got;
      if (!wait_for_text(target, before, text, &got)) {
        std::fprintf(stderr, "batch run %d: no text\n%s\n", i, read_file(s.log_path()).c_str());
        // A failed run prints the program's log and gives no sample; the remaining runs go on.
        continue;
      }
      release_to_text.push_back(ms(got - release));
    }
    report("batch: key release → text in the window", release_to_text);
  }

  // Live path.
  {
    auto p = start_program(true);
    std::vector<double> press_to_append, release_to_first;
    for (int i = 0; i < runs; ++i) {
      clear();
      const size_t before = target.timed_lines().size();
      const size_t conn = realtime.connections();
      // Taken before xdotool starts, unlike `release`, so this figure includes the time xdotool
      // needs to send the key.
      const auto press = Clock::now();
      if (run_and_wait({"xdotool", "keydown", "F8"}) != 0) die("xdotool");
      // Without an append within 5 s the run gives no sample here, but the dictation goes on and
      // can still give a release figure.
      if (realtime.wait_for([](const auto& c) { return c.count(RtReceived::Kind::Append) > 0; },
                            5s, conn))
        press_to_append.push_back(ms(Clock::now() - press));
      std::this_thread::sleep_for(1500ms);
      if (run_and_wait({"xdotool", "keyup", "F8"}) != 0) die("xdotool");
      const auto release = Clock::now();
      Clock::time_point got;
      // Matches the moment when only the first piece of the finalize reply is in the window; the
      // full text is a different line.
      if (!wait_for_text(target, before, "One sentence.", &got)) {
        std::fprintf(stderr, "live run %d: no text\n%s\n", i, read_file(s.log_path()).c_str());
        continue;
      }
      release_to_first.push_back(ms(got - release));
      // Leaves time for the second piece to arrive before the next run clears the window.
      std::this_thread::sleep_for(500ms);
    }
    report("live: key press → first append at the peer", press_to_append);
    report("live: key release → first sentence in window", release_to_first);

    // CPU while streaming 48 kHz stereo (the harness's microphone on the null
    // sink), against idle.
    use_source("mic");
    const double idle0 = cpu_seconds(p->pid());
    std::this_thread::sleep_for(10s);
    const double idle = cpu_seconds(p->pid()) - idle0;
    if (run_and_wait({"xdotool", "keydown", "F8"}) != 0) die("xdotool");
    // The first second after the press is left out, so that starting the session does not count as
    // streaming.
    std::this_thread::sleep_for(1s);
    const double busy0 = cpu_seconds(p->pid());
    const auto threads0 = thread_cpu(p->pid());
    std::this_thread::sleep_for(10s);
    const double busy = cpu_seconds(p->pid()) - busy0;
    for (const auto& [name, secs] : thread_cpu(p->pid())) {
      // A thread that started after the first snapshot has no entry there and counts from 0.
      const double used = secs - (threads0.count(name) ? threads0.at(name) : 0.0);
      // Seconds used in a 10 s window, times 10, are percent of one core: 0.25 s gives 2.5 %.
      // Threads below 0.01 s, or 0.1 %, are not listed.
      if (used >= 0.01) std::printf("    thread %-24s %.2f %%\n", name.c_str(), used * 10.0);
    }
    if (run_and_wait({"xdotool", "keyup", "F8"}) != 0) die("xdotool");
    std::printf("%-44s %.2f %% of one core (idle %.2f %%)\n", "live: CPU while streaming 48k stereo",
                busy * 10.0, idle * 10.0);
    // Gives the released dictation time to finish before p goes out of scope.
    std::this_thread::sleep_for(2s);
  }
  return 0;
}
