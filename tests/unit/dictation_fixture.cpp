/*
 * Sets up the rig that dictation tests run on and reads back what a dictation did. SetUp puts the
 * fakes into the shell, starts the engine peer and hands the receiving end of the recorder channel
 * to one thread, real or scripted, before it registers the shared state and writes the config.
 * Tests then drive the flow and judge it by emitted events, the debug log and played cues.
 * TearDown depends on its order: running tasks end first, then the channel closes, and only then
 * are the recorder threads joined.
 */
#include "dictation_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <variant>

#include "pipeline/dictation.hpp"
#include "pipeline/engine_net.hpp"

namespace tavrine::testing {

using namespace std::chrono_literals;

// --- ScriptedRecorder -------------------------------------------------------------

ScriptedRecorder::ScriptedRecorder(RecorderReceiver rx)
    : thread_([this, rx = std::move(rx)]() mutable { run(std::move(rx)); }) {}

// The thread leaves its loop only when recv() gives nothing, so the channel must be closed before
// this runs or the join waits for ever.
ScriptedRecorder::~ScriptedRecorder() {
  if (thread_.joinable()) thread_.join();
}

void ScriptedRecorder::on_stop(StopScript s) {
  std::lock_guard lock(mu_);
  stops_script_.push_back(std::move(s));
}

// Replaces the list but not the request count: after two requests, a new list of three starts at
// its third entry.
void ScriptedRecorder::on_buffer(std::vector<BufferScript> scripts) {
  std::lock_guard lock(mu_);
  buffer_script_ = std::move(scripts);
}

Recording ScriptedRecorder::recording(double seconds, double wall, std::string b64) {
  return Recording{std::move(b64), "audio/wav", seconds, wall};
}

int ScriptedRecorder::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}
int ScriptedRecorder::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}
int ScriptedRecorder::buffers() const {
  std::lock_guard lock(mu_);
  return buffers_;
}

// Serves one command at a time, so a scripted delay also holds up the commands behind it. Counters
// rise before the delay and the reply: a test that sees stops() reach 1 can't assume the answer
// has arrived.
void ScriptedRecorder::run(RecorderReceiver rx) {
  while (auto cmd = rx.recv()) {
    if (std::holds_alternative<RecorderCommand::Start>(cmd->body)) {
      std::lock_guard lock(mu_);
      ++starts_;
    } else if (auto* stop = std::get_if<RecorderCommand::Stop>(&cmd->body)) {
      StopScript script;
      {
        std::lock_guard lock(mu_);
        ++stops_;
        if (!stops_script_.empty()) {
          script = std::move(stops_script_.front());
          stops_script_.pop_front();
        }
      }
      // The lock is released by now, so tests can read counters and add scripts during the delay.
      std::this_thread::sleep_for(script.delay);
      // A dropped reply closes when cmd is destroyed at the end of this pass.
      if (!script.drop_reply) (void)stop->reply.send(std::move(script.reply));
    } else if (auto* get = std::get_if<RecorderCommand::GetBuffer>(&cmd->body)) {
      BufferScript script;
      {
        std::lock_guard lock(mu_);
        const size_t index = static_cast<size_t>(buffers_++);
        if (!buffer_script_.empty()) {
          // With two scripts, requests 0, 1 and 2 take entries 0, 1 and 1. With an empty list the
          // reply carries no handle.
          script = buffer_script_[std::min(index, buffer_script_.size() - 1)];
        }
      }
      std::this_thread::sleep_for(script.delay);
      (void)get->reply.send(script.handle);
    }
  }
}

// --- DictationTest ----------------------------------------------------------------

void DictationTest::SetUp() {
  auto& f = shell_->facilities();
  f.audio = audio_;
  f.sounds = sounds_;
  f.clipboard = clipboard_;
  f.keyboard = keyboard_;
  for (const char* cue : {"hold", "tap", "release"}) {
    write_file(shell_->resource_dir / "sounds" / (std::string(cue) + ".wav"), "RIFF");
  }

  peers::EngineServer::Options engine_options;
  engine_options.tls = tls_engine();
  engine_ = std::make_unique<peers::EngineServer>(engine_options);

  auto [tx, rx] = make_channel<RecorderCommand>();
  recorder_ = std::make_shared<RecorderTx>(std::move(tx));
  if (recorder_kind() == RecorderKind::Real) {
    // The recorder sees only HOME, set to a temporary directory; every other variable reads as
    // unset, so the machine's own environment can't change a test.
    auto env = [home =
                    home_.path().string()](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
    real_thread_ = std::thread([audio = audio_, rx = std::move(rx), env]() mutable {
      recorder_thread(audio, std::move(rx), env);
    });
  } else {
    scripted_ = std::make_unique<ScriptedRecorder>(std::move(rx));
  }

  auto& states = shell_->state();
  states.manage(recorder_);
  states.manage(std::make_shared<Fsm>());
  states.manage(std::make_shared<Streaming>());
  auto net = std::make_shared<EngineNet>();
  // Set before configure_net, so an override finds the peer's CA file in place and may replace it.
  if (engine_->tls()) net->http.ca_file = engine_->ca_file();
  configure_net(*net);
  states.manage(net);

  // Needs the running engine, whose address goes into the config.
  set_config([&](Config& c) {
    c.engine_url = engine_->base_url();
    c.streaming = false;
  });
}

void DictationTest::TearDown() {
  // Whatever is still running ends at its next look at the flag.
  fsm_set_active(fsm(), false);
  // A task may be waiting on an engine that stays silent; without this, wait_idle could run to its
  // limit.
  engine_->release_silent();
  wait_idle();
  // Closed only after the tasks have ended, as they may still need recorder answers. Closing ends
  // the receive loop, which lets both joins below return.
  recorder_->close();
  if (real_thread_.joinable()) real_thread_.join();
  scripted_.reset();
}

Config DictationTest::config() const { return load_config(shell_); }

// Starts from the saved config when there is one, so successive calls add up; the first call
// starts from the defaults.
void DictationTest::set_config(const std::function<void(Config&)>& change) {
  Config c =
      std::filesystem::exists(shell_->config_file()) ? load_config(shell_) : default_config();
  change(c);
  ASSERT_TRUE(write_config(shell_, c).ok());
}

std::vector<std::string> DictationTest::huds() const {
  std::vector<std::string> out;
  for (const auto& e : shell_->events()) {
    if (e.event == "tavrine://hud") out.push_back(e.payload.dump());
  }
  return out;
}

// Drops every emitted event, not just the HUD ones, so wait_huds counts from zero again.
void DictationTest::clear_huds() {
  std::lock_guard lock(shell_->mu);
  shell_->emitted.clear();
}

void DictationTest::put_handle(StreamHandle handle) {
  // Declared outside the locked block so that the replaced handle is destroyed after the lock is
  // released.
  std::optional<StreamHandle> old;
  {
    std::lock_guard lock(streaming().mu);
    old.swap(streaming().handle);
    streaming().handle = std::move(handle);
  }
}

// Reads the file afresh on each call; a missing file gives an empty list. Text up to the first
// space is cut, so "12 inject: x" becomes "inject: x", and a line without a space stays whole.
std::vector<std::string> DictationTest::log_lines() const {
  std::vector<std::string> out;
  std::ifstream in(shell_->config_dir() / "debug.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

std::vector<std::string> DictationTest::step_lines() const {
  std::vector<std::string> out;
  for (auto& l : log_lines()) {
    if (l.rfind("inject: ", 0) != 0) out.push_back(std::move(l));
  }
  return out;
}

bool DictationTest::logged(const std::string& line) const {
  const auto lines = log_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t DictationTest::count_logged_prefix(const std::string& prefix) const {
  const auto lines = log_lines();
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> DictationTest::cues() const {
  std::vector<std::string> out;
  const std::string dir = "file:" + (shell_->resource_dir / "sounds").string() + "/";
  for (const auto& p : sounds_->played()) {
    // The 4 is the length of ".wav": the directory followed by "tap.wav" gives "tap". Anything
    // outside the directory is passed on whole.
    if (p.rfind(dir, 0) == 0 && p.size() > dir.size() + 4) {
      out.push_back(p.substr(dir.size(), p.size() - dir.size() - 4));
    } else {
      out.push_back(p);
    }
  }
  return out;
}

// Checks `done` before the clock, so a condition that already holds succeeds even with a zero
// limit.
bool DictationTest::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool DictationTest::wait_huds(size_t n, std::chrono::milliseconds limit) const {
  return wait_until([&] { return huds().size() >= n; }, limit);
}

void DictationTest::wait_idle() {
  // The one remaining owner is the fixture's own shell_. A test that keeps another copy makes this
  // wait the full limit and fail.
  if (!wait_until([&] { return shell_.use_count() == 1; }, 60s)) {
    ADD_FAILURE() << "tasks still hold the shell";
    // Keep it alive: the last holder must never be a worker of its own runtime.
    static std::vector<std::shared_ptr<FakeShell>> kept;
    kept.push_back(shell_);
  }
}

void DictationTest::feed(double seconds, float value) {
  // Adding 0.5 rounds to the nearest sample: 0.1 seconds gives 1600.
  const auto n = static_cast<size_t>(seconds * 16000.0 + 0.5);
  audio_->push(FakeChunkF32{std::vector<float>(n, value)});
  // Returns once the capture callback has taken the chunk. With no live stream the push is
  // dropped, so wait for the capture to start before feeding.
  audio_->flush();
}

// Gives text that can be compared directly with an entry of huds(): message "x" becomes
// {"message":"x","state":"error"}.
std::string hud_error(const std::string& message) {
  return Json{{"message", message}, {"state", "error"}}.dump();
}

std::string hud_done(const std::string& english, const std::string& arabic) {
  return Json{{"arabic", arabic}, {"english", english}, {"state", "done"}}.dump();
}

}  // namespace tavrine::testing
