// The recorder and the cue player against a real, private sound server,
// PulseAudio or PipeWire (tests/harness/pulse.sh run [--server …] -- this
// program). Its microphones are remaps of null sinks' monitors, so that what a
// sink plays is what they hear. A missing prerequisite fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipeline/audio_math.hpp"
#include "pipeline/recorder.hpp"
#include "platform/linux/canberra_sounds.hpp"
#include "platform/linux/pulse_audio.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linux_shell::make_canberra_sound_player;
using linux_shell::make_pulse_audio_host;

const std::string kMicText =
    "mic access needed \xE2\x80\x94 System Settings \xE2\x86\x92 Privacy \xE2\x86\x92 Microphone";

std::string env_or_fail(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    ADD_FAILURE() << name
                  << " is not set: run this program through tests/harness/pulse.sh run -- …";
    return {};
  }
  return v;
}

// Runs a shell command line (ours, fixed) and gives its output and status.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

void must(const std::string& cmd) {
  auto [rc, out] = run(cmd);
  ASSERT_EQ(rc, 0) << cmd << ":\n" << out;
}

// A 16-bit PCM WAV file read into floats of its first channel.
struct Pcm {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<float> mono;
  double seconds() const { return rate ? static_cast<double>(mono.size()) / rate : 0.0; }
};

Pcm parse_wav(const std::string& bytes) {
  Pcm pcm;
  size_t pos = 12;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "WAVE")) return pcm;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    size_t len = u32(pos + 4);
    if (id == "fmt ") {
      pcm.channels = u16(pos + 10);
      pcm.rate = u32(pos + 12);
    } else if (id == "data") {
      // espeak-ng streams its output and leaves the data length open.
      if (len == 0 || len == 0xffffffffu || pos + 8 + len > bytes.size())
        len = bytes.size() - pos - 8;
      const size_t frames = len / 2 / std::max<uint16_t>(pcm.channels, 1);
      for (size_t i = 0; i < frames; ++i) {
        pcm.mono.push_back(static_cast<int16_t>(u16(pos + 8 + i * 2 * pcm.channels)) / 32768.0f);
      }
      break;
    }
    pos += 8 + len + (len & 1);
  }
  return pcm;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string decode_b64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not standard base64";
  }
  out.resize(len);
  return out;
}

// Seconds from the first to the last sample above the threshold.
double loud_span(const Pcm& pcm, float threshold) {
  size_t first = pcm.mono.size(), last = 0;
  for (size_t i = 0; i < pcm.mono.size(); ++i) {
    if (std::fabs(pcm.mono[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first > last ? 0.0 : static_cast<double>(last - first) / pcm.rate;
}

double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / static_cast<double>(v.size()));
}

// The real PulseAudio host with every delivered chunk's length noted.
class ChunkLog : public AudioHost {
 public:
  explicit ChunkLog(std::shared_ptr<AudioHost> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  std::unique_ptr<InputDevice> default_input_device() override {
    auto d = inner_->default_input_device();
    return d ? std::make_unique<Device>(std::move(d), this) : nullptr;
  }
  std::vector<size_t> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  class Device : public InputDevice {
   public:
    Device(std::unique_ptr<InputDevice> d, ChunkLog* log) : d_(std::move(d)), log_(log) {}
    Result<InputConfig> default_input_config() override { return d_->default_input_config(); }
    Result<std::unique_ptr<InputStream>> build_input_stream(uint16_t ch, uint32_t rate,
                                                            DataCallback data,
                                                            ErrorCallback error) override {
      auto* log = log_;
      DataCallback wrapped = std::visit(
          [log](auto cb) -> DataCallback {
            using Cb = decltype(cb);
            return Cb([log, cb](auto chunk) {
              {
                std::lock_guard lock(log->mu_);
                log->chunks_.push_back(chunk.size());
              }
              cb(chunk);
            });
          },
          std::move(data));
      return d_->build_input_stream(ch, rate, std::move(wrapped), std::move(error));
    }

   private:
    std::unique_ptr<InputDevice> d_;
    ChunkLog* log_;
  };

  std::shared_ptr<AudioHost> inner_;
  std::mutex mu_;
  std::vector<size_t> chunks_;
};

// A program running beside the test, ended with it.
struct Child {
  explicit Child(pid_t p) : pid(p) {}
  pid_t pid = -1;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

class RecorderIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_or_fail("TAVRINE_PULSE_DIR");
    harness_ = env_or_fail("TAVRINE_PULSE_HARNESS");
    ASSERT_FALSE(dir_.empty() || harness_.empty());
    ASSERT_EQ(sodium_init() >= 0, true);
    audio_ = std::make_shared<ChunkLog>(make_pulse_audio_host());
    auto [tx, rx] = rt::make_channel<RecorderCommand>();
    tx_ = std::make_unique<RecorderTx>(std::move(tx));
    thread_ = std::thread(
        [audio = audio_, rx = std::move(rx)]() mutable { recorder_thread(audio, std::move(rx)); });
  }
  void TearDown() override {
    tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void start() { ASSERT_TRUE(tx_->send(RecorderCommand::Start{}).ok()); }
  // Each request waits as its requester would: 5 s for a stop, 500 ms for a buffer
  // (after the start ahead of it, which may take the server's time to open).
  StopReply stop(std::chrono::milliseconds wait = 5000ms) {
    auto [reply_tx, reply_rx] = rt::make_channel<StopReply>();
    EXPECT_TRUE(tx_->send(RecorderCommand::Stop{std::move(reply_tx)}).ok());
    auto r = reply_rx.recv_timeout(wait);
    if (!r) return make_error("requester: " + r.error());
    return std::move(*r);
  }
  BufferReply buffer() {
    auto [reply_tx, reply_rx] = rt::make_channel<BufferReply>();
    EXPECT_TRUE(tx_->send(RecorderCommand::GetBuffer{std::move(reply_tx)}).ok());
    auto r = reply_rx.recv_timeout(5000ms);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? std::move(*r) : std::nullopt;
  }
  // An idle null sink works in large blocks: the first chunk comes up to 2 s
  // late, and later still on a busy machine. The bound is for a capture that stopped.
  bool wait_for_samples(const CaptureHandle& h, size_t more_than,
                        std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (h.buffer->size() <= more_than) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string pactl(const std::string& args) { return "pactl " + args; }
  fs::path speech() {
    const fs::path p = fs::path(dir_) / "speech.wav";
    if (!fs::exists(p)) {
      must("espeak-ng -w '" + p.string() +
           "' 'The quick brown fox jumps over the lazy dog, twice, to test the microphone.'");
    }
    return p;
  }
  // A 1000 Hz tone playing into the default sink, as a video or a call would.
  Child play_tone() {
    const fs::path tone = fs::path(dir_) / "tone.wav";
    if (!fs::exists(tone))
      must("sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth 30 sine 1000");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("paplay", "paplay", tone.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return Child{pid};
  }
  fs::path stats_file() const {
    return fs::path(std::getenv("HOME")) / "Library/Application Support/com.tavrine.app/debug.log";
  }

  std::string dir_, harness_;
  std::shared_ptr<ChunkLog> audio_;
  std::unique_ptr<RecorderTx> tx_;
  std::thread thread_;
};

TEST_F(RecorderIntegration, RecordsPlayedSpeechAsSixteenKilohertzMono) {
  const Pcm played = parse_wav(slurp(speech()));
  ASSERT_GT(played.seconds(), 1.0) << "espeak-ng made no usable speech";
  fs::create_directories(stats_file().parent_path());

  struct Source {
    const char* sink;
    const char* load;  // module arguments, or nothing for the harness's own sink
    uint32_t rate;
    uint16_t channels;
    const char* play = "";  // paplay's options
    const char* map = "";   // the microphone's channel map, where not the default
  };
  const Source sources[] = {
      {"test", nullptr, 48000, 2},  // 16-bit on PulseAudio: captured as 16-bit
      {"ftest", "sink_name=ftest format=float32le rate=44100 channels=1", 44100, 1},  // float
      // More channels than the server has a default map for.
      {"eight", "sink_name=eight rate=48000 channels=8", 48000, 8, "",
       "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"},
      // An input as PipeWire's pro-audio profile shows it: aux channels only,
      // here each playing the speech.
      {"aux", "sink_name=aux rate=48000 channels=4 channel_map=aux0,aux1,aux2,aux3", 48000, 4,
       "--channel-map=aux0,aux1,aux2,aux3 ", "aux0,aux1,aux2,aux3"},
  };
  // The harness's own sink and microphone are the defaults again however a
  // case ends, and the only ones: a later test unplugs its only microphone.
  struct Restore {
    std::vector<std::string> modules;
    ~Restore() {
      (void)std::system("pactl set-default-sink test >/dev/null 2>&1");
      (void)std::system("pactl set-default-source mic >/dev/null 2>&1");
      for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        (void)std::system(("pactl unload-module " + *it + " >/dev/null 2>&1").c_str());
      }
    }
  } restore;
  auto load = [&](const std::string& args) {
    auto [rc, out] = run(pactl("load-module " + args));
    ASSERT_EQ(rc, 0) << args << ":\n" << out;
    restore.modules.push_back(out.substr(0, out.find_first_of(" \n")));
  };
  // The rate the server gave the source: PipeWire runs a remap at its own.
  auto rate_of = [&](const std::string& source) -> uint32_t {
    auto [rc, out] =
        run(pactl("list short sources") + " | awk '$2 == \"" + source + "\" {print $6}'");
    return rc == 0 ? static_cast<uint32_t>(std::atoi(out.c_str())) : 0;
  };
  for (const auto& src : sources) {
    SCOPED_TRACE(src.sink);
    const std::string mic = src.load ? std::string(src.sink) + "_mic" : "mic";
    if (src.load) {
      load(std::string("module-null-sink ") + src.load);
      std::string remap = std::string("module-remap-source master=") + src.sink +
                          ".monitor source_name=" + mic + " rate=" + std::to_string(src.rate) +
                          " channels=" + std::to_string(src.channels);
      if (*src.map)
        remap += std::string(" channel_map=") + src.map + " master_channel_map=" + src.map;
      load(remap);
    }
    must(pactl("set-default-sink ") + src.sink);
    must(pactl("set-default-source ") + mic);
    const uint32_t rate = rate_of(mic);
    if (rate != src.rate) std::printf("[ info ] %s: the server runs it at %u Hz\n", src.sink, rate);

    start();
    auto h = buffer();
    ASSERT_TRUE(h.has_value()) << "the recorder did not open the default source";
    EXPECT_EQ(h->sample_rate, rate);
    EXPECT_EQ(h->channels, src.channels);
    ASSERT_TRUE(wait_for_samples(*h, 0)) << "no audio arrived from the server";
    const size_t before = h->buffer->size();
    fs::path file = speech();
    if (*src.play) {
      file = fs::path(dir_) / (std::string(src.sink) + ".wav");
      must("sox '" + speech().string() + "' -c " + std::to_string(src.channels) + " '" +
           file.string() + "'");
    }
    must(std::string("paplay ") + src.play + "'" + file.string() + "'");
    // paplay returns once the sink has taken it all; then half a second of tail.
    const size_t per_second = size_t{rate} * src.channels;
    ASSERT_TRUE(wait_for_samples(
        *h,
        before + static_cast<size_t>((played.seconds() + 0.5) * static_cast<double>(per_second))));
    auto rec = stop();
    ASSERT_TRUE(rec.ok()) << rec.error();

    const std::string wav = decode_b64(rec->b64);
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    const Pcm got = parse_wav(wav);
    EXPECT_EQ(got.rate, 16000u);
    EXPECT_EQ(got.channels, 1u);
    EXPECT_NEAR(rec->duration_s, got.seconds(), 1.0 / 16000 + 1e-9);

    const auto chunks = audio_->chunks();
    ASSERT_FALSE(chunks.empty());
    size_t biggest = 0;
    for (size_t c : chunks) biggest = std::max(biggest, c);
    const double chunk_s = static_cast<double>(biggest) / static_cast<double>(per_second);
    std::printf("[ info ] %s: %zu chunks, largest %.1f ms\n", src.sink, chunks.size(),
                chunk_s * 1000);
    // The fragment asked for is about 20 ms; the server's default is 100 ms and more.
    EXPECT_LE(chunk_s, 0.05);

    // The speech is all there, neither stretched nor cut: its loud span matches the
    // played file's within one chunk.
    const double span_played = loud_span(played, 0.02f);
    const double span_got = loud_span(got, 0.02f);
    EXPECT_NEAR(span_got, span_played, chunk_s + 0.005);
    EXPECT_GE(rec->duration_s, played.seconds());
    EXPECT_GT(rms(got.mono), 0.01) << "the capture is silence";
    EXPECT_LE(rec->wall_s, 90.0);
    // No audio made up: no more than the time that passed, give or take what the
    // first reads carry from before the start was timed (CI saw 31 ms of it on
    // PipeWire) and the sound server's clock against the wall's.
    EXPECT_GE(rec->wall_s, rec->duration_s - 2 * chunk_s - 0.02);

    const std::string stats = slurp(stats_file());
    const std::string tail =
        "sr=" + std::to_string(rate) + " ch=" + std::to_string(src.channels) + "\n";
    ASSERT_GE(stats.size(), tail.size());
    EXPECT_EQ(stats.substr(stats.size() - tail.size()), tail);
    EXPECT_EQ(stats.find("rms=0.00000"), std::string::npos) << stats;
  }
}

TEST_F(RecorderIntegration, CueSoundsReachTheServer) {
  auto player = make_canberra_sound_player();
  const fs::path hold = fs::path(TAVRINE_SOUNDS_DIR) / "hold.wav";
  ASSERT_TRUE(fs::exists(hold)) << hold;

  struct Cue {
    const char* what;
    std::function<void()> play;
  };
  const Cue cues[] = {
      {"shipped hold.wav", [&] { player->play_file(hold.string()); }},
      {"theme sound for SystemAsterisk", [&] { player->play_alias("SystemAsterisk"); }},
  };
  for (const auto& cue : cues) {
    SCOPED_TRACE(cue.what);
    // The server's event stream: wait until it is attached before playing.
    const fs::path events = fs::path(dir_) / "events.txt";
    fs::remove(events);
    auto [rc, pid_text] = run("pactl subscribe > '" + events.string() + "' 2>&1 & echo $!");
    ASSERT_EQ(rc, 0);
    const pid_t sub = static_cast<pid_t>(std::stol(pid_text));
    struct Ender {
      pid_t pid;
      ~Ender() { ::kill(pid, SIGTERM); }
    } ender{sub};
    auto seen = [&](const std::string& what) {
      return slurp(events).find(what) != std::string::npos;
    };
    auto wait_seen = [&](const std::string& what) {
      for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;
           std::this_thread::sleep_for(20ms)) {
        if (seen(what)) return true;
      }
      return false;
    };
    // Every pactl call is a client of its own: once one shows, the stream is attached.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !seen("on client #");) {
      must(pactl("info >/dev/null"));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen("on client #")) << "pactl subscribe did not attach";

    start();
    auto h = buffer();
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(wait_for_samples(*h, 0));
    const size_t before = h->buffer->size();
    cue.play();
    EXPECT_TRUE(wait_seen("Event 'new' on sink-input")) << slurp(events);
    ASSERT_TRUE(wait_for_samples(*h, before + 48000 * 2));  // a second of what followed
    auto rec = stop();
    ASSERT_TRUE(rec.ok()) << rec.error();
    const Pcm got = parse_wav(decode_b64(rec->b64));
    float peak = 0;
    for (float x : got.mono) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.005f) << "the cue did not sound on the sink";  // the null sink is silent: 0
  }
}

// With only speakers, the default source is their monitor: it is never
// recorded, and the stop tells why.
TEST_F(RecorderIntegration, TheSpeakersMonitorIsNeverTheMicrophone) {
  struct Restore {
    ~Restore() { (void)std::system("pactl set-default-source mic >/dev/null 2>&1"); }
  } restore;
  Child tone = play_tone();
  must(pactl("set-default-source test.monitor"));
  EXPECT_FALSE(mic_device_present(audio_.get()));
  start();
  EXPECT_FALSE(buffer().has_value()) << "the monitor was opened";
  const auto r = stop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "mic access needed \xE2\x80\x94 the default input \"test.monitor\" is the monitor of "
            "an output");
  EXPECT_TRUE(audio_->chunks().empty()) << "monitor audio was delivered";
}

// The only microphone goes (unplugged): the server moves the stream, or ends
// it, and whatever it would record now, the speakers' monitor is not recorded.
TEST_F(RecorderIntegration, UnpluggingTheOnlyMicrophoneRecordsNoMonitorAudio) {
  struct Restore {
    ~Restore() {
      (void)std::system(
          "pactl list short modules | grep -q source_name=mic || "
          "pactl load-module module-remap-source master=test.monitor source_name=mic "
          ">/dev/null 2>&1");
      (void)std::system("pactl set-default-source mic >/dev/null 2>&1");
    }
  } restore;
  (void)take_last_capture_error();
  start();
  auto h = buffer();
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(wait_for_samples(*h, 0));
  ::testing::internal::CaptureStderr();
  must("pactl unload-module $(pactl list short modules | awk '/source_name=mic/ {print $1}')");
  std::optional<std::string> err;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !err;
       std::this_thread::sleep_for(10ms)) {
    err = peek_last_capture_error();
  }
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.has_value()) << "the capture went on after its microphone went";
  std::printf("[ info ] microphone gone: %s\n", err->c_str());
  const size_t at_end = h->buffer->size();
  Child tone = play_tone();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(h->buffer->size(), at_end) << "audio was recorded after the microphone went";
  auto rec = stop();
  ASSERT_TRUE(rec.ok()) << rec.error();  // what was captured before counts
  EXPECT_GT(rec->duration_s, 0.0);
}

TEST_F(RecorderIntegration, ASourceThatDisappearsMidCaptureIsReportedAndTheRecorderServesOn) {
  (void)take_last_capture_error();
  start();
  auto h = buffer();
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(wait_for_samples(*h, 0));
  ::testing::internal::CaptureStderr();
  // The sink goes, and its monitor and the microphone on it with it.
  must(pactl("unload-module module-remap-source"));
  must(pactl("unload-module module-null-sink"));
  std::optional<std::string> err;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !err;
       std::this_thread::sleep_for(10ms)) {
    err = peek_last_capture_error();
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.has_value()) << "the lost source was not reported";
  EXPECT_EQ(stderr_text, "pulseaudio error: " + *err + "\n");
  std::printf("[ info ] lost source: %s\n", err->c_str());

  auto rec = stop();
  ASSERT_TRUE(rec.ok()) << rec.error();  // what was captured before is kept
  EXPECT_GT(rec->duration_s, 0.0);
  EXPECT_FALSE(mic_device_present(audio_.get()));
  start();
  EXPECT_FALSE(buffer().has_value());
  EXPECT_TRUE(stop().error().starts_with("mic access needed"));
  EXPECT_EQ(stop().error(), "not recording");

  must(pactl("load-module module-null-sink sink_name=test rate=48000 channels=2"));
  must(pactl("load-module module-remap-source master=test.monitor source_name=mic"));
  must(pactl("set-default-sink test"));
  must(pactl("set-default-source mic"));
  EXPECT_TRUE(mic_device_present(audio_.get()));
}

TEST_F(RecorderIntegration, AHungServerNeverHoldsARequesterPastItsTimeOut) {
  const std::string pid = slurp(fs::path(dir_) / "pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
  const auto t0 = Clock::now();
  const bool present = mic_device_present(audio_.get());
  start();
  auto r = stop();  // 5 s, as the finish step waits
  const auto took = Clock::now() - t0;
  ::kill(std::stoi(pid), SIGCONT);
  EXPECT_FALSE(present);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kMicText);
  std::printf("[ info ] hung server: probe, start and stop took %.2f s\n",
              std::chrono::duration<double>(took).count());
  EXPECT_TRUE(mic_device_present(audio_.get()));
}

TEST_F(RecorderIntegration, AServerThatGoesAwayAndComesBack) {
  ASSERT_TRUE(mic_device_present(audio_.get()));
  (void)take_last_capture_error();
  start();
  auto h = buffer();
  ASSERT_TRUE(h.has_value());
  const size_t had = h->buffer->size();
  ::testing::internal::CaptureStderr();
  must("bash '" + harness_ + "' stop '" + dir_ + "'");
  std::optional<std::string> err;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !err;
       std::this_thread::sleep_for(10ms)) {
    err = peek_last_capture_error();
  }
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.has_value()) << "the lost server was not reported";
  std::printf("[ info ] lost server: %s\n", err->c_str());
  const size_t got = h->buffer->size();

  EXPECT_FALSE(mic_device_present(audio_.get()));
  auto rec = stop();
  if (got == 0) {
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error(), kMicText);
  } else {
    EXPECT_TRUE(rec.ok()) << rec.error() << " (had " << had << " samples)";
  }
  start();
  EXPECT_FALSE(buffer().has_value());
  EXPECT_EQ(stop().error(), kMicText);

  must("bash '" + harness_ + "' start '" + dir_ + "'");
  ASSERT_TRUE(mic_device_present(audio_.get()));
  start();
  h = buffer();
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(wait_for_samples(*h, 0));
  EXPECT_TRUE(stop().ok());
}

}  // namespace
}  // namespace tavrine
