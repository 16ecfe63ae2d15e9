/*
 * Stands in for a microphone, feeding tests' events to capture callbacks. The host hands out
 * devices, a device builds streams, and each stream delivers its queue in order on a thread of its
 * own. Scripted events go to the next stream built, pushed ones to the live stream. Host and
 * streams share the host's mutex and condition variable, and callbacks run with that mutex
 * released.
 */
#include "fakes/fake_audio.hpp"

namespace tavrine::testing {

class FakeAudioHost::FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost> host, DataCallback data, ErrorCallback error,
             std::vector<FakeEvent> scripted, std::optional<FakeEvent> final_event)
      : host_(std::move(host)),
        data_(std::move(data)),
        error_(std::move(error)),
        final_(std::move(final_event)) {
    // Needs no lock, as the thread doesn't exist yet. These events wait in the queue until play()
    // succeeds.
    for (auto& e : scripted) queue_.push_back(std::move(e));
    thread_ = std::thread([this] { run(); });
  }

  ~FakeStream() override {
    {
      std::lock_guard lock(host_->mu_);
      stopping_ = true;
      // A stream built later may have taken the live place already, and must keep it.
      if (host_->live_ == this) host_->live_ = nullptr;
      --host_->live_count_;
      ++host_->drops_;
    }
    host_->cv_.notify_all();
    // Joined with the lock released, because run() needs it to wake and see stopping_. No callback
    // runs after this returns, and so a stream must not be destroyed from its own callback.
    thread_.join();
  }

  Result<void> play() override {
    {
      std::lock_guard lock(host_->mu_);
      if (host_->play_fails_) return make_error("fake: cannot play");
      playing_ = true;
    }
    host_->cv_.notify_all();
    return {};
  }

  // Called with the host lock held.
  void enqueue(FakeEvent ev) { queue_.push_back(std::move(ev)); }
  // A stream that isn't playing counts as idle even with events queued, or flush() would hang on
  // it. busy_ covers an event that has left the queue while its callback is still running.
  bool idle() const { return !playing_ || (queue_.empty() && !busy_); }

 private:
  void run() {
    std::unique_lock lock(host_->mu_);
    for (;;) {
      host_->cv_.wait(lock, [&] { return stopping_ || (playing_ && !queue_.empty()); });
      // Stopping wins over queued events, which are discarded. The final event is still delivered,
      // even if the stream never played, and before the destructor's join returns.
      if (stopping_) {
        lock.unlock();
        if (final_) deliver(*final_);
        return;
      }
      FakeEvent ev = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      deliver(ev);
      lock.lock();
      busy_ = false;
      // Wakes flush(), which may be waiting for this event to finish.
      host_->cv_.notify_all();
    }
  }

  // A chunk whose sample type doesn't match the callback the stream was built with is silently
  // dropped.
  void deliver(const FakeEvent& ev) {
    if (auto* c = std::get_if<FakeChunkF32>(&ev)) {
      if (auto* cb = std::get_if<F32DataCallback>(&data_)) (*cb)(c->samples);
    } else if (auto* c16 = std::get_if<FakeChunkI16>(&ev)) {
      if (auto* cb = std::get_if<I16DataCallback>(&data_)) (*cb)(c16->samples);
    } else if (auto* e = std::get_if<FakeError>(&ev)) {
      error_(StreamError{e->text});
    }
  }

  std::shared_ptr<FakeAudioHost> host_;
  DataCallback data_;
  ErrorCallback error_;
  std::optional<FakeEvent> final_;
  std::deque<FakeEvent> queue_;
  bool playing_ = false;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread thread_;
};

class FakeDevice : public InputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeAudioHost> host) : host_(std::move(host)) {}

  Result<InputConfig> default_input_config() override {
    std::lock_guard lock(host_->mu_);
    // Presence is checked again here, so a device removed after it was handed out fails too.
    if (host_->config_fails_ || !host_->present_) return make_error("fake: no configuration");
    return host_->config_;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(uint16_t channels, uint32_t,
                                                          DataCallback data,
                                                          ErrorCallback error) override {
    std::vector<FakeEvent> scripted;
    std::optional<FakeEvent> final_event;
    {
      std::lock_guard lock(host_->mu_);
      // A failed build is not counted and leaves the script and final event for the next attempt.
      if (host_->build_fails_) return make_error("fake: cannot build");
      ++host_->builds_;
      host_->built_channels_.push_back(channels);
      // Taken out, not copied: a script plays on one stream only, and a second build starts with
      // an empty queue.
      scripted = std::exchange(host_->scripted_, {});
      final_event = std::exchange(host_->final_, std::nullopt);
    }
    auto stream = std::make_unique<FakeAudioHost::FakeStream>(
        host_, std::move(data), std::move(error), std::move(scripted), std::move(final_event));
    {
      // Counted live only once pushes reach it, so a test that waits for the count can feed.
      std::lock_guard lock(host_->mu_);
      host_->live_ = stream.get();
      ++host_->live_count_;
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<FakeAudioHost> host_;
};

std::unique_ptr<InputDevice> FakeAudioHost::default_input_device() {
  {
    std::lock_guard lock(mu_);
    if (!present_) return nullptr;
  }
  // shared_from_this() requires the host to be owned by a shared_ptr; the device and its streams
  // then keep it alive.
  return std::make_unique<FakeDevice>(shared_from_this());
}

// Restores the settings only. Counters, built channels and a live stream stay as they are, so
// tests should compare counts with earlier values.
void FakeAudioHost::reset() {
  std::lock_guard lock(mu_);
  config_ = {1, 16000, SampleFormat::F32};
  present_ = true;
  config_fails_ = build_fails_ = play_fails_ = false;
  scripted_.clear();
  final_.reset();
}

void FakeAudioHost::set_config(InputConfig c) {
  std::lock_guard lock(mu_);
  config_ = c;
}
void FakeAudioHost::set_device_present(bool present) {
  std::lock_guard lock(mu_);
  present_ = present;
}
void FakeAudioHost::set_config_fails(bool fails) {
  std::lock_guard lock(mu_);
  config_fails_ = fails;
}
void FakeAudioHost::set_build_fails(bool fails) {
  std::lock_guard lock(mu_);
  build_fails_ = fails;
}
void FakeAudioHost::set_play_fails(bool fails) {
  std::lock_guard lock(mu_);
  play_fails_ = fails;
}
void FakeAudioHost::script(std::vector<FakeEvent> events) {
  std::lock_guard lock(mu_);
  scripted_ = std::move(events);
}

void FakeAudioHost::set_final_event(std::optional<FakeEvent> ev) {
  std::lock_guard lock(mu_);
  final_ = std::move(ev);
}

void FakeAudioHost::push(FakeEvent ev) {
  {
    std::lock_guard lock(mu_);
    // Without a live stream the event is lost, not kept for the next one.
    if (!live_) return;
    live_->enqueue(std::move(ev));
  }
  cv_.notify_all();
}

// Returns at once when no stream is live. Called from a stream's own callback it would never
// return, since that stream stays busy until the callback ends.
void FakeAudioHost::flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !live_ || live_->idle(); });
}

int FakeAudioHost::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}
int FakeAudioHost::live_streams() const {
  std::lock_guard lock(mu_);
  return live_count_;
}
int FakeAudioHost::drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}
std::vector<uint16_t> FakeAudioHost::built_channels() const {
  std::lock_guard lock(mu_);
  return built_channels_;
}

}  // namespace tavrine::testing
