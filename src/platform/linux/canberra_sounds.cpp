#include "platform/linux/canberra_sounds.hpp"

#include <canberra.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tavrine::linux_shell {

namespace {

// The freedesktop theme sounds that stand in for the Windows aliases.
const char* theme_sound_for(const std::string& alias) {
  if (alias == "SystemAsterisk") return "dialog-information";
  return nullptr;
}

struct Request {
  bool is_file = false;
  std::string name;
};

class CanberraPlayer : public SoundPlayer {
 public:
  CanberraPlayer() : thread_([this] { run(); }) {}

  ~CanberraPlayer() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void play_file(const std::string& path) override { enqueue({true, path}); }
  void play_alias(const std::string& alias) override { enqueue({false, alias}); }

 private:
  // Only the newest request matters: a new sound cuts the one before it anyway.
  void enqueue(Request r) {
    {
      std::lock_guard lock(mu_);
      pending_.clear();
      pending_.push_back(std::move(r));
    }
    cv_.notify_one();
  }

  void run() {
    for (;;) {
      Request r;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) break;
        r = std::move(pending_.front());
        pending_.pop_front();
      }
      // A context that lost its server is made anew once, so a restarted server
      // is found again.
      if (!play(r)) {
        reset_context();
        play(r);
      }
    }
    reset_context();
  }

  bool ensure_context() {
    if (ctx_) return true;
    if (ca_context_create(&ctx_) != CA_SUCCESS) {
      ctx_ = nullptr;
      return false;
    }
    ca_context_change_props(ctx_, CA_PROP_APPLICATION_NAME, "Tavrine", CA_PROP_APPLICATION_ID,
                            "com.tavrine.app", nullptr);
    return true;
  }

  void reset_context() {
    if (ctx_) ca_context_destroy(ctx_);
    ctx_ = nullptr;
  }

  // False only when the context itself failed; a sound that cannot be played is
  // silence.
  bool play(const Request& r) {
    if (!ensure_context()) return false;
    ca_context_cancel(ctx_, kCueId);
    int rc;
    if (r.is_file) {
      rc = ca_context_play(ctx_, kCueId, CA_PROP_MEDIA_FILENAME, r.name.c_str(), CA_PROP_MEDIA_ROLE,
                           "event", nullptr);
    } else {
      const char* id = theme_sound_for(r.name);
      if (!id) return true;
      rc =
          ca_context_play(ctx_, kCueId, CA_PROP_EVENT_ID, id, CA_PROP_MEDIA_ROLE, "event", nullptr);
    }
    return rc == CA_SUCCESS || rc == CA_ERROR_NOTFOUND || rc == CA_ERROR_CORRUPT ||
           rc == CA_ERROR_NOTSUPPORTED || rc == CA_ERROR_ACCESS || rc == CA_ERROR_INVALID;
  }

  static constexpr uint32_t kCueId = 1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> pending_;
  bool stopping_ = false;
  ca_context* ctx_ = nullptr;  // the player thread's own
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SoundPlayer> make_canberra_sound_player() {
  return std::make_shared<CanberraPlayer>();
}

}  // namespace tavrine::linux_shell
