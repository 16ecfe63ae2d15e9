#pragma once
// What a whole-dictation run needs on the test desktop (tests/harness/desktop.sh
// inside tests/harness/pulse.sh): child processes with their output lines, a
// private home for the program, spoken audio, the hotkey held through XTest.
// Shared by the end-to-end test and the latency harness.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrine::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what);
std::string read_file(const fs::path& p);
// Runs a command (no shell) and waits; its exit status.
int run_and_wait(const std::vector<std::string>& argv);
std::string hex_encode(const std::string& bytes);
std::string hex_decode(const std::string& hex);
// Seconds of audio in a PCM WAV file, or -1; its rate and channel count.
double wav_seconds(const std::string& wav, uint32_t* rate = nullptr, uint16_t* channels = nullptr);
// Whether another client holds a grab on the key (ours is refused then).
bool key_grabbed_elsewhere(const char* key);
// A process's resident memory in KiB (VmRSS), or -1.
long resident_kib(int pid);

// A child process; its stdout lines are collected with their arrival times.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        bool capture, const fs::path& err_log = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // SIGTERM, then SIGKILL after 5 s; joins the reader.
  void stop();
  int pid() const { return pid_; }
  // One line to the child's standard input (with capture only).
  void write_line(const std::string& line);
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds limit);
  std::vector<std::pair<Clock::time_point, std::string>> timed_lines();

 private:
  bool exited();
  void read_lines(int fd);

  int pid_ = -1;
  int in_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// One private home for the program: config, log, runtime folder, a spoken WAV.
class DesktopSession {
 public:
  explicit DesktopSession(const std::string& name);
  ~DesktopSession();

  const fs::path& home() const { return home_; }
  const fs::path& speech() const { return speech_; }
  double played_seconds() const { return played_s_; }
  fs::path log_path() const;
  fs::path stderr_path() const { return home_ / "program.stderr"; }

  // config.json with the hotkey F8, sounds and automatic updates off.
  void write_config(const std::string& engine_url, bool streaming);
  std::map<std::string, std::string> program_env(
      const std::map<std::string, std::string>& more = {}) const;
  bool wait_log(const std::string& needle, std::chrono::milliseconds limit) const;
  // The program is ready once its grab of F8 refuses ours and its pages are up.
  bool wait_hotkey() const;

  struct Timings {
    Clock::time_point press, started, release;
  };
  // Holds F8 while the speech plays, then lets go; false when a step failed.
  bool dictate(Timings* timings = nullptr) const;

 private:
  fs::path home_;
  fs::path speech_;
  double played_s_ = 0;
};

}  // namespace tavrine::e2e
