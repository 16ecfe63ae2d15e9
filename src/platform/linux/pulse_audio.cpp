#include "platform/linux/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrine::linux_shell {

namespace {

constexpr const char* kLibraryName = "pulseaudio";

// A threaded main loop with one connected context. Everything that touches the
// context runs with the loop locked; callbacks run on the loop's thread.
class Connection {
 public:
  static std::shared_ptr<Connection> open(std::chrono::milliseconds timeout) {
    auto c = std::shared_ptr<Connection>(new Connection(timeout));
    if (!c->connect()) return nullptr;
    return c;
  }

  ~Connection() {
    if (ml_) {
      pa_threaded_mainloop_lock(ml_);
      if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
      }
      pa_threaded_mainloop_unlock(ml_);
      pa_threaded_mainloop_stop(ml_);  // joins the loop's thread
      pa_threaded_mainloop_free(ml_);
    }
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return ml_; }
  pa_context* context() const { return ctx_; }
  std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

  // With the loop locked: waits until `done` holds or the time-out passes.
  bool wait(const std::function<bool()>& done) {
    bool timed_out = false;
    struct Wake {
      pa_threaded_mainloop* ml;
      bool* flag;
    } wake{ml_, &timed_out};
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_.count()) * 1000,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* w = static_cast<Wake*>(ud);
          *w->flag = true;
          pa_threaded_mainloop_signal(w->ml, 0);
        },
        &wake);
    while (!done() && !timed_out) pa_threaded_mainloop_wait(ml_);
    if (ev) pa_threaded_mainloop_get_api(ml_)->time_free(ev);
    return done();
  }

  // With the loop locked: runs an operation to its end, or cancels it at the time-out.
  bool finish(pa_operation* op) {
    if (!op) return false;
    bool ok = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok;
  }

  // With the loop locked: the hook a live stream uses to hear of a lost server.
  void set_failure_hook(std::function<void()> hook) { on_failure_ = std::move(hook); }

 private:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  bool connect() {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Tavrine");
    if (!ctx_) return false;
    pa_context_set_state_callback(
        ctx_,
        [](pa_context* c, void* ud) {
          auto* self = static_cast<Connection*>(ud);
          const auto st = pa_context_get_state(c);
          if (!PA_CONTEXT_IS_GOOD(st) && self->on_failure_) self->on_failure_();
          pa_threaded_mainloop_signal(self->ml_, 0);
        },
        this);
    // Never spawn a server: no server means no microphone.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pa_threaded_mainloop_lock(ml_);
    if (pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_unlock(ml_);
      return false;
    }
    const bool ready = wait([this] {
      const auto st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    const bool ok = ready && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(ml_);
    return ok;
  }

  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::function<void()> on_failure_;
};

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~Locked() { pa_threaded_mainloop_unlock(ml_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// An operation's answer, with the loop to wake when it arrives.
template <class T>
struct Reply {
  pa_threaded_mainloop* ml;
  std::optional<T> value;
};

std::optional<std::string> default_source_name(Connection& c) {
  Reply<std::string> reply{c.loop(), std::nullopt};
  Locked lock(c.loop());
  auto* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* ud) {
        auto* r = static_cast<Reply<std::string>*>(ud);
        if (info && info->default_source_name && *info->default_source_name) {
          r->value = info->default_source_name;
        }
        pa_threaded_mainloop_signal(r->ml, 0);
      },
      &reply);
  if (!c.finish(op)) return std::nullopt;
  return reply.value;
}

// A source's sample spec and channel map, and whether it is the monitor of an
// output (what the speakers play), which is never the microphone.
struct SourceShape {
  pa_sample_spec spec;
  pa_channel_map map;
  bool monitor = false;
  std::string name;  // the source's own (the server's default may go by an alias)
};

bool is_monitor(const pa_source_info& info) { return info.monitor_of_sink != PA_INVALID_INDEX; }

std::optional<SourceShape> source_shape(Connection& c, const std::string& source) {
  Reply<SourceShape> reply{c.loop(), std::nullopt};
  Locked lock(c.loop());
  auto* op = pa_context_get_source_info_by_name(
      c.context(), source.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* ud) {
        auto* r = static_cast<Reply<SourceShape>*>(ud);
        if (eol == 0 && info) {
          r->value = SourceShape{info->sample_spec, info->channel_map, is_monitor(*info),
                                 info->name ? info->name : ""};
        }
        pa_threaded_mainloop_signal(r->ml, 0);
      },
      &reply);
  if (!c.finish(op)) return std::nullopt;
  return reply.value;
}

// The stream's channel map: the source's own where the counts agree, so the
// server has nothing to remap (it knows default maps only up to six channels,
// and remaps aux channels onto positional ones as silence); else a map of the
// count the server extends with aux channels.
pa_channel_map stream_map(const std::optional<SourceShape>& shape, uint8_t channels) {
  if (shape && shape->map.channels == channels && pa_channel_map_valid(&shape->map)) {
    return shape->map;
  }
  pa_channel_map map;
  pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  return map;
}

class PulseStream : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, DataCallback data, ErrorCallback error)
      : conn_(std::move(conn)), data_(std::move(data)), error_(std::move(error)) {}

  ~PulseStream() override {
    Locked lock(conn_->loop());
    conn_->set_failure_hook(nullptr);
    if (move_check_) {
      pa_operation_cancel(move_check_);
      pa_operation_unref(move_check_);
    }
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    // conn_ goes after the lock: its destruction joins the loop's thread.
  }

  Result<void> open(const std::string& source, const pa_sample_spec& spec,
                    const pa_channel_map& map, std::chrono::milliseconds fragment) {
    Locked lock(conn_->loop());
    stream_ = pa_stream_new(conn_->context(), "Tavrine capture", &spec, &map);
    if (!stream_) return make_error(conn_->error_text());
    sample_bytes_ = pa_sample_size(&spec);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field: the server's choice
    attr.fragsize = static_cast<uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * 1000, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return make_error(conn_->error_text());
    }
    const bool ready = conn_->wait([this] {
      const auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ready) return make_error("timed out connecting the record stream");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return make_error(conn_->error_text());
    live_ = true;
    conn_->set_failure_hook([this] { report(conn_->error_text()); });
    return {};
  }

  Result<void> play() override {
    Locked lock(conn_->loop());
    if (!live_) return make_error("stream is not connected");
    auto* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int, void* ud) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0);
        },
        conn_->loop());
    if (!conn_->finish(op)) {
      return make_error(conn_->error_text());
    }
    return {};
  }

 private:
  // Loop thread, loop locked.
  void report(const std::string& text) {
    if (!live_) return;
    live_ = false;  // one report per lost stream; nothing more can arrive on it
    error_(StreamError{text});
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->report(self->conn_->error_text());
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }

  // The server moves the stream when its source goes (a microphone unplugged):
  // onto another microphone the capture goes on; onto a monitor it ends there.
  // Nothing is delivered until the new source is known.
  static void on_moved(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (!self->live_) return;
    self->checking_move_ = true;
    if (self->move_check_) {
      pa_operation_cancel(self->move_check_);
      pa_operation_unref(self->move_check_);
    }
    self->move_check_ = pa_context_get_source_info_by_index(
        self->conn_->context(), pa_stream_get_device_index(s), &PulseStream::on_moved_to, self);
    if (!self->move_check_) self->report(self->conn_->error_text());
  }

  static void on_moved_to(pa_context*, const pa_source_info* info, int eol, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (eol == 0 && info) {
      if (is_monitor(*info)) {
        self->report(std::string("the recording was moved onto \"") + info->name +
                     "\", the monitor of an output");
      }
      return;
    }
    // The end of the answer (or a source that is gone already).
    if (self->move_check_) {
      pa_operation_unref(self->move_check_);
      self->move_check_ = nullptr;
    }
    self->checking_move_ = false;
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->report(self->conn_->error_text());
        return;
      }
      if (bytes == 0) return;  // nothing buffered
      // A hole (null data with a length) is skipped, and so is what comes
      // after the capture ended or while a move is being looked at.
      if (data && self->live_ && !self->checking_move_) self->deliver(data, bytes);
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t bytes) {
    const size_t n = bytes / sample_bytes_;
    std::visit(
        [&](auto& cb) {
          using Cb = std::decay_t<decltype(cb)>;
          using S = std::conditional_t<std::is_same_v<Cb, F32DataCallback>, float, int16_t>;
          if (reinterpret_cast<uintptr_t>(data) % alignof(S) == 0) {
            cb(std::span<const S>(static_cast<const S*>(data), n));
          } else {
            // Misaligned memory is copied once rather than read through a bad pointer.
            std::vector<S> tmp(n);
            std::memcpy(tmp.data(), data, n * sizeof(S));
            cb(std::span<const S>(tmp));
          }
        },
        data_);
  }

  std::shared_ptr<Connection> conn_;
  DataCallback data_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  size_t sample_bytes_ = 4;
  bool live_ = false;
  bool checking_move_ = false;
  pa_operation* move_check_ = nullptr;  // the look at the source moved onto
};

std::optional<SampleFormat> capture_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_INVALID:
      return std::nullopt;
    default:
      return pa_sample_format_valid(f) ? std::optional(SampleFormat::F32) : std::nullopt;
  }
}

class PulseDevice : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, std::string source, PulseOptions options)
      : conn_(std::move(conn)), source_(std::move(source)), options_(options) {}

  Result<InputConfig> default_input_config() override {
    auto shape = source_shape(*conn_, source_);
    if (!shape) return make_error("source '" + source_ + "' not found");
    if (shape->monitor) {
      return make_error("the default input \"" + shape->name + "\" is the monitor of an output");
    }
    auto format = capture_format(shape->spec.format);
    if (!format) return make_error("source '" + source_ + "' has no usable sample format");
    return InputConfig{shape->spec.channels, shape->spec.rate, *format};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(uint16_t channels, uint32_t sample_rate,
                                                          DataCallback data,
                                                          ErrorCallback error) override {
    pa_sample_spec spec;
    spec.format =
        std::holds_alternative<I16DataCallback>(data) ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    spec.rate = sample_rate;
    spec.channels = static_cast<uint8_t>(channels);
    if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return make_error("invalid sample specification");
    }
    const pa_channel_map map = stream_map(source_shape(*conn_, source_), spec.channels);
    auto stream = std::make_unique<PulseStream>(conn_, std::move(data), std::move(error));
    if (auto r = stream->open(source_, spec, map, options_.fragment); !r) {
      return make_error(r.error());
    }
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string source_;
  PulseOptions options_;
};

class PulseAudioHost : public AudioHost {
 public:
  explicit PulseAudioHost(PulseOptions options) : options_(options) {}
  std::string_view name() const override { return kLibraryName; }

  // A connection per device: a restarted server is simply found again.
  std::unique_ptr<InputDevice> default_input_device() override {
    auto conn = Connection::open(options_.timeout);
    if (!conn) return nullptr;
    auto source = default_source_name(*conn);
    if (!source) return nullptr;
    return std::make_unique<PulseDevice>(std::move(conn), std::move(*source), options_);
  }

 private:
  PulseOptions options_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseOptions options) {
  return std::make_shared<PulseAudioHost>(options);
}

}  // namespace tavrine::linux_shell
