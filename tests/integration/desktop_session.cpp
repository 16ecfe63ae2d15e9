/*
 * Runs a program under test on an X display and a PulseAudio server, with a throwaway home folder,
 * synthetic key presses and played speech. DesktopSession checks its surroundings and makes the
 * folder and the speech clip; write_config and program_env supply what a start needs, wait_hotkey
 * tells when F8 is grabbed, and dictate then holds the key while the clip plays. Progress is read
 * by polling the program's debug log. A Child's captured output instead passes through a reader
 * thread into a list of timed lines shared under a mutex. A missing prerequisite ends the whole
 * process with status 2.
 */
#include "desktop_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char** environ;

namespace tavrine::e2e {

using namespace std::chrono_literals;

void die(const std::string& what) {
  std::fprintf(stderr, "e2e: %s\n", what.c_str());
  std::exit(2);
}

// A file that cannot be opened reads as empty, which lets wait_log poll before the log exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// The map holds each name once, so an entry in extra replaces the inherited value instead of
// standing beside it.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) all[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// argv is taken by value because posix_spawnp wants writable char pointers; args and envp point
// into argv and env_text, which must stay unchanged until the call returns.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            posix_spawn_file_actions_t* fa) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  auto env_text = merged_env(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], fa, nullptr, args.data(), envp.data()) != 0)
    die("cannot start " + argv[0]);
  return pid;
}

}  // namespace

// Blocks without a time limit. Gives the exit code, 128 for a child ended by a signal, or -1 when
// the wait itself fails.
int run_and_wait(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, {}, nullptr);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string hex_encode(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string h;
  // The unsigned type matters: a negative char would shift to a negative index into kHex.
  for (unsigned char b : bytes) {
    h += kHex[b >> 4];
    h += kHex[b & 15];
  }
  return h;
}

std::string hex_decode(const std::string& hex) {
  std::string out;
  // Only whole pairs are decoded, so an odd last digit is dropped; stoi throws on a pair that does
  // not begin with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters long; stol skips the blanks after it and stops before the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double wav_seconds(const std::string& wav, uint32_t* rate, uint16_t* channels) {
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return -1;
  uint16_t ch;
  uint32_t sr;
  uint16_t bits;
  // Channels, rate and sample width sit at bytes 22, 24 and 34 when "fmt " is the first chunk.
  // They are copied as they lie, so the host must be little-endian like the file.
  std::memcpy(&ch, wav.data() + 22, 2);
  std::memcpy(&sr, wav.data() + 24, 4);
  std::memcpy(&bits, wav.data() + 34, 2);
  if (rate) *rate = sr;
  if (channels) *channels = ch;
  // The data chunk follows "fmt " and maybe others: find it.
  const size_t data = wav.find("data", 12);
  // The eight bytes are the chunk's name and length. Zero channels or fewer than 8 bits would make
  // the divisor below zero.
  if (data == std::string::npos || data + 8 > wav.size() || ch == 0 || bits < 8) return -1;
  uint32_t len;
  std::memcpy(&len, wav.data() + data + 4, 4);
  // For example, 88200 bytes of 16-bit mono at 22050 Hz give 88200 / (1 * 2 * 22050) = 2 seconds.
  return static_cast<double>(len) / (ch * (bits / 8) * static_cast<double>(sr));
}

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             bool capture, const fs::path& err_log) {
  int out_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end. The copies made by dup2 stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  }
  if (!err_log.empty())
    posix_spawn_file_actions_addopen(&fa, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_ = spawn(std::move(argv), env, &fa);
  posix_spawn_file_actions_destroy(&fa);
  if (capture) {
    // The child's ends must be closed here: while this process held the write end, read_lines
    // would never reach the end of the output and stop would hang in join.
    close(out_pipe[1]);
    close(in_pipe[0]);
    in_fd_ = in_pipe[1];
    reader_ = std::thread([this, fd = out_pipe[0]] { read_lines(fd); });
  }
}

Child::~Child() { stop(); }

// Polls without blocking; a true answer also means that the child has been reaped.
bool Child::exited() {
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == pid_;
}

// Closes stdin first, then sends SIGTERM and allows about 5 s (50 waits of 100 ms) before SIGKILL.
// The reader is joined last, since it finishes only when the output pipe's write ends are closed.
// Resetting in_fd_ and pid_ makes a second call do nothing.
void Child::stop() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 50 && !(gone = exited()); ++i) std::this_thread::sleep_for(100ms);
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void Child::write_line(const std::string& line) {
  const std::string s = line + "\n";
  // Without capture there is no pipe and the line is dropped silently; a short write is reported,
  // not retried.
  if (in_fd_ >= 0 && ::write(in_fd_, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
    std::fprintf(stderr, "e2e: cannot write to the child\n");
}

void Child::read_lines(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // One time stamp serves every line completed by this read, so a line split over two reads
    // carries the time of the second.
    const auto now = Clock::now();
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(now, pending.substr(0, nl));
      }
      cv_.notify_all();
      pending.erase(0, nl + 1);
    }
  }
  close(fd);
}

// Searches from the first line each time, so a line that came before the call also counts. pred
// runs with mu_ held and must not call back into this Child's line methods.
std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (const auto& [when, line] : lines_)
      if (pred(line)) {
        found = line;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::pair<Clock::time_point, std::string>> Child::timed_lines() {
  // A copy is returned because the reader may still be appending.
  std::lock_guard lock(mu_);
  return lines_;
}

DesktopSession::DesktopSession(const std::string& name) {
  if (!std::getenv("TAVRINE_PULSE_DIR"))
    die("run inside tests/harness/pulse.sh (TAVRINE_PULSE_DIR is not set)");
  if (!std::getenv("DISPLAY")) die("run inside tests/harness/desktop.sh (no DISPLAY)");
  for (const char* tool : {"xdotool", "paplay", "espeak-ng", "setxkbmap"})
    if (run_and_wait({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}) != 0)
      die(std::string("missing prerequisite: ") + tool);
  // The process id and the name keep sessions running side by side apart.
  home_ = fs::temp_directory_path() / ("tavrine-e2e-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(home_);
  fs::create_directories(home_ / "config" / "com.tavrine.app");
  fs::create_directories(home_ / "runtime");
  // The XDG rules want the runtime folder open to its owner alone.
  fs::permissions(home_ / "runtime", fs::perms::owner_all);
  speech_ = home_ / "speech.wav";
  if (run_and_wait({"espeak-ng", "-w", speech_.string(), "hello world this is a dictation"}) != 0)
    die("espeak-ng failed");
  played_s_ = wav_seconds(read_file(speech_));
  // Also catches a file that wav_seconds could not read, as that gives -1.
  if (played_s_ < 1.0) die("espeak-ng made less than a second of speech");
}

DesktopSession::~DesktopSession() {
  // With an error code, remove_all reports a failure without throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(home_, ec);
}

fs::path DesktopSession::log_path() const {
  return home_ / "config" / "com.tavrine.app" / "debug.log";
}

void DesktopSession::write_config(const std::string& engine_url, bool streaming) {
  // The key and the hold mode must agree with wait_hotkey and dictate, which probe for F8 and keep
  // it down during speech.
  nlohmann::ordered_json c = {
      {"engine_url", engine_url}, {"hotkey", "F8"},         {"device_id", ""},
      {"sounds", false},          {"hotkey_mode", "hold"},  {"tap_modifier", "option"},
      {"beta_updates", false},    {"last_run_version", "0.1.39"},
      {"auto_update", false},     {"streaming", streaming}, {"mic_button", true},
      {"mic_button_pos", nullptr}};
  std::ofstream(home_ / "config" / "com.tavrine.app" / "config.json") << c.dump(2);
}

std::map<std::string, std::string> DesktopSession::program_env(
    const std::map<std::string, std::string>& more) const {
  // PulseAudio normally looks for its socket under XDG_RUNTIME_DIR, which is replaced here, so its
  // folder is named separately. Entries in more override these.
  std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
      {"HOME", home_.string()},
      {"PULSE_RUNTIME_PATH", std::getenv("TAVRINE_PULSE_DIR")},
  };
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// Rereads the whole log every 20 ms, so text already there matches at once, however old.
bool DesktopSession::wait_log(const std::string& needle, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (read_file(log_path()).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool DesktopSession::wait_hotkey() const {
  bool grabbed = false;
  // A bound for a hang: on a busy 2-core machine the start took past 20 s.
  const auto end = Clock::now() + 120s;
  while (!(grabbed = key_grabbed_elsewhere("F8")) && Clock::now() < end)
    std::this_thread::sleep_for(100ms);
  if (!grabbed) {
    std::fprintf(stderr, "the program never grabbed F8:\n%s\n", read_file(stderr_path()).c_str());
    return false;
  }
  // The grab comes with the set-up, the pages load after it: the main page's boot
  // line says they are up, and the HUD subscribes within a moment of that.
  if (!wait_log("boot mic auth", 20s)) {
    std::fprintf(stderr, "the main page never booted:\n%s\n", read_file(stderr_path()).c_str());
    return false;
  }
  std::this_thread::sleep_for(1000ms);
  return true;
}

// timings is filled only on success. press is taken before xdotool starts and so includes its
// start-up; started is when the log line was seen, which may trail its writing by a polling step.
bool DesktopSession::dictate(Timings* timings) const {
  Timings t;
  t.press = Clock::now();
  if (run_and_wait({"xdotool", "keydown", "F8"}) != 0) return false;
  // The start line follows the recorder's buffer replies; then the idle null sink
  // needs up to about 2 s for the first chunk of a new recording.
  if (!wait_log("started, cue hold", 5s)) {
    std::fprintf(stderr, "no start line:\n%s\n", read_file(log_path()).c_str());
    return false;
  }
  t.started = Clock::now();
  std::this_thread::sleep_for(2000ms);
  // paplay returns once the clip has played, so the key stays down for all of the speech and the
  // pause after it.
  if (run_and_wait({"paplay", speech_.string()}) != 0) return false;
  std::this_thread::sleep_for(400ms);
  if (run_and_wait({"xdotool", "keyup", "F8"}) != 0) return false;
  // xdotool has sent the release when it exits.
  t.release = Clock::now();
  if (timings) *timings = t;
  return true;
}

}  // namespace tavrine::e2e
