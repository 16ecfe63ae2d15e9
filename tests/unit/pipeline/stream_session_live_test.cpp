// The session while the capture grows, next to a busy runtime, and at its end:
// the audio the service counts is the conversion of what the buffer held, a
// blocked pool does not hold the appends back, and a session nobody waits for
// lets its connection go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixtures/stream_fixture.hpp"
#include "pipeline/pcm24k.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using peers::RtAction;
using peers::RtConnection;
using peers::RtScript;
using K = peers::RtReceived::Kind;
using testing::pcm_of;
using testing::scaled;
using testing::StreamRig;
using testing::Wire;

RtScript completes_with(std::string text) {
  RtScript s;
  s.secret = testing::kSecret;
  s.on_commit = {RtAction::completed(std::move(text))};
  return s;
}

// Feeds the buffer from a thread of its own, like the audio library's callback.
class Feeder {
 public:
  Feeder(StreamRig& rig, uint16_t channels, size_t chunk_frames, std::chrono::milliseconds every)
      : thread_([this, &rig, channels, chunk_frames, every] {
          size_t from = 0;
          while (!stop_) {
            auto chunk = testing::test_audio(chunk_frames, channels, from);
            from += chunk_frames;
            rig.add(chunk);
            {
              std::lock_guard lock(mu_);
              fed_.insert(fed_.end(), chunk.begin(), chunk.end());
              ++chunks_;
            }
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Feeder() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<float> fed() const {
    std::lock_guard lock(mu_);
    return fed_;
  }
  size_t chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<float> fed_;
  size_t chunks_ = 0;
  std::thread thread_;
};

// Accepts one connection on 127.0.0.1 and never answers a byte; it reads what
// the client sends (an opening request, a TLS hello) and tells when the client
// has let the connection go.
class MuteListener {
 public:
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MuteListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string base(Wire wire) const {
    return std::string(wire == Wire::Tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
  }
  bool wait_accepted(std::chrono::milliseconds limit) const { return wait(accepted_, limit); }
  bool wait_released(std::chrono::milliseconds limit) const { return wait(released_, limit); }

 private:
  static bool wait(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return flag;
  }
  // True once fd is readable; false when the listener stops first.
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve() {
    if (!readable(fd_)) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    accepted_ = true;
    char buf[4096];
    while (readable(c)) {
      if (::read(c, buf, sizeof buf) <= 0) {
        released_ = true;
        break;
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

class StreamLive : public ::testing::TestWithParam<Wire> {};
INSTANTIATE_TEST_SUITE_P(Wires, StreamLive, ::testing::Values(Wire::Plain, Wire::Tls),
                         [](const auto& info) { return testing::wire_name(info.param); });

TEST_P(StreamLive, AppendsFollowTheGrowingBufferAndAddUpToItsConversion) {
  StreamRig rig(GetParam());
  rig.realtime.script(completes_with("grown"));
  rig.start(48000, 2);
  // 20 ms chunks of 960 frames: every flush takes an even frame count, so no
  // fraction is dropped and the appends join up to the whole conversion.
  Feeder feeder(rig, 2, 960, 20ms);
  ASSERT_TRUE(rig.wait_appends(6)) << "appends stopped at " << rig.seen().count(K::Append);
  feeder.stop();
  ASSERT_TRUE(rig.commit());
  EXPECT_EQ(testing::show(rig.result()), "ok: grown | res-1");
  ASSERT_TRUE(rig.wait_ended());
  const auto fed = feeder.fed();
  const auto c = rig.seen();
  EXPECT_EQ(c.pcm, pcm_of(fed, 2, 48000));
  EXPECT_EQ(c.count(K::Commit), 1u);
}

TEST_P(StreamLive, EveryFlushIsResampledOnItsOwn) {
  // 44.1 kHz mono in chunks of 440 samples: each flush drops its own fraction,
  // so the appends are exactly the conversions of consecutive whole chunks.
  StreamRig rig(GetParam());
  rig.realtime.script(completes_with("t"));
  rig.start(44100, 1);
  Feeder feeder(rig, 1, 440, 10ms);
  ASSERT_TRUE(rig.wait_appends(5));
  feeder.stop();
  ASSERT_TRUE(rig.commit());
  EXPECT_EQ(testing::show(rig.result()), "ok: t | res-1");
  ASSERT_TRUE(rig.wait_ended());
  const auto fed = feeder.fed();
  const auto c = rig.seen();

  size_t pos = 0;
  size_t offset = 0;  // into the joined PCM
  for (const auto& m : c.received) {
    if (m.kind != K::Append) continue;
    const std::string got = c.pcm.substr(offset, m.samples * 2);
    offset += m.samples * 2;
    // The range this append came from ends at a chunk boundary.
    bool found = false;
    for (size_t end = pos + 440; end <= fed.size(); end += 440) {
      if (pcm_of(std::span(fed).subspan(pos, end - pos), 1, 44100) == got) {
        pos = end;
        found = true;
        break;
      }
    }
    ASSERT_TRUE(found) << "an append is no flush of whole chunks, at sample " << pos;
  }
  EXPECT_EQ(pos, fed.size()) << "audio left unsent";
  // Taken in one piece the fractions would add up to more samples.
  EXPECT_LT(c.pcm.size(), pcm_of(fed, 1, 44100).size());
}

TEST_P(StreamLive, ABlockedPoolAndWorkerDoNotHoldTheAppendsBack) {
  StreamRig rig(GetParam(), 4, 8);
  rig.realtime.script(completes_with("unblocked"));
  rig.start(48000, 2);
  Feeder feeder(rig, 2, 960, 20ms);
  ASSERT_TRUE(rig.wait_appends(1));

  // Every blocking thread and one of the four workers sleep for 5 s, as a
  // finish step waiting for the recorder would.
  auto pool = testing::hold_threads(rig.runtime, 8, scaled(5s), true);
  auto worker = testing::hold_threads(rig.runtime, 1, scaled(5s), false);
  const size_t before = rig.seen().count(K::Append);
  std::this_thread::sleep_for(scaled(2500ms));
  const size_t during = rig.seen().count(K::Append) - before;
  EXPECT_EQ(pool->load() + worker->load(), 9)
      << "the blocking work ended too early to show anything";
  // About 14 ticks in 2.5 s; even a slow machine delivers a good part of them.
  EXPECT_GE(during, 6u);

  feeder.stop();
  ASSERT_TRUE(rig.commit());
  EXPECT_EQ(testing::show(rig.result()), "ok: unblocked | res-1");
  while (*pool > 0 || *worker > 0) std::this_thread::sleep_for(10ms);
}

// Streams to a service that answers nothing, until the audio and the commit are out.
bool commit_to_a_silent_service(StreamRig& rig) {
  RtScript silent;
  silent.secret = testing::kSecret;
  rig.realtime.script(silent);
  rig.add(testing::test_audio(4800, 2));
  rig.start(48000, 2);
  return rig.wait_appends(1) && rig.commit();
}

TEST_P(StreamLive, ASilentServiceKeepsTheSessionOpenWhileSomeoneWaits) {
  StreamRig rig(GetParam());
  ASSERT_TRUE(commit_to_a_silent_service(rig));
  // The service answers nothing; the session has no time-out of its own.
  EXPECT_FALSE(rig.wait_ended(1500ms));
  EXPECT_FALSE(rig.task_done(0ms));
  // Then the service completes after all.
  rig.realtime.act({RtAction::completed("late")});
  EXPECT_EQ(testing::show(rig.result()), "ok: late | res-1");
}

TEST_P(StreamLive, ACommittedSessionNobodyWaitsForLetsItsConnectionGo) {
  StreamRig rig(GetParam());
  ASSERT_TRUE(commit_to_a_silent_service(rig));
  ASSERT_TRUE(rig.realtime.wait_for([](const RtConnection& c) { return c.count(K::Commit) == 1; },
                                    scaled(5s)));
  EXPECT_FALSE(rig.wait_ended(500ms));

  rig.outcome.reset();  // the finish step gave up and dropped the handle
  ASSERT_TRUE(rig.wait_ended(scaled(60s))) << "the connection is still held";
  EXPECT_TRUE(rig.task_done(scaled(60s)));
  // Released, not closed with a close frame: nothing was completed.
  EXPECT_EQ(rig.seen().kinds(), (std::vector<K>{K::Append, K::Commit, K::End}));
}

// A service that stops reading leaves the session's send blocked on a full
// socket. Once the finish step gives up on it, the send is given up too: the
// connection and the audio go within a few seconds instead of never.
TEST_P(StreamLive, ASendTheServiceNeverTakesIsGivenUpWithTheDictation) {
  StreamRig rig(GetParam());
  RtScript deaf;
  deaf.secret = testing::kSecret;
  deaf.hold_reads = std::chrono::minutes(10);
  rig.realtime.script(deaf);
  rig.start(48000, 2);
  ASSERT_TRUE(rig.realtime.wait_for([](const RtConnection& c) { return c.upgraded; }, scaled(5s)));
  // Far more than the socket's buffers hold, in one append.
  rig.add(testing::test_audio(48000 * 90, 2));
  std::this_thread::sleep_for(scaled(1s));
  rig.commit();
  EXPECT_FALSE(rig.task_done(500ms)) << "the session ended while its outcome was still wanted";

  // (The service, reading nothing, cannot see its end: the task is watched.)
  rig.outcome.reset();  // the finish step gave up and dropped the handle
  // Its close may take the 3 s it is given; the bound is for a hold that never ends.
  EXPECT_TRUE(rig.task_done(scaled(60s))) << "the session still holds its connection";
  EXPECT_EQ(rig.buffer.use_count(), 1) << "the task still holds the capture";
}

TEST_P(StreamLive, AnOpeningSessionNobodyWaitsForLetsGoOfWhatItWaitsOn) {
  struct Row {
    const char* name;
    std::function<void(StreamRig&, const MuteListener&)> setup;
    std::function<bool(StreamRig&, const MuteListener&)> waiting;   // the peer has the request
    std::function<bool(StreamRig&, const MuteListener&)> released;  // and then lost it
  };
  const Row rows[] = {
      {.name = "the engine never answers the secret request",
       .setup =
           [](StreamRig& r, const MuteListener&) {
             peers::EngineReply silent;
             silent.silent = true;
             r.engine.script(testing::kMintPath, silent);
           },
       .waiting =
           [](StreamRig& r, const MuteListener&) {
             return r.engine.wait_for_hits(testing::kMintPath, 1, scaled(5s));
           },
       .released =
           [](StreamRig& r, const MuteListener&) {
             return r.engine.wait_for_abandoned(testing::kMintPath, 1, scaled(3s));
           }},
      {.name = "the service takes the connection and never answers the opening",
       .setup = [this](StreamRig& r,
                       const MuteListener& mute) { r.net.realtime_base = mute.base(GetParam()); },
       .waiting = [](StreamRig&,
                     const MuteListener& mute) { return mute.wait_accepted(scaled(5s)); },
       .released = [](StreamRig&,
                      const MuteListener& mute) { return mute.wait_released(scaled(3s)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MuteListener mute;
    StreamRig rig(GetParam());
    rig.add(testing::test_audio(4800, 2));
    row.setup(rig, mute);
    rig.start(48000, 2);
    ASSERT_TRUE(row.waiting(rig, mute));
    // While the finish step waits, the session waits too.
    EXPECT_FALSE(rig.task_done(600ms));
    rig.outcome.reset();
    EXPECT_TRUE(rig.task_done(scaled(60s))) << "the session still waits on its peer";
    EXPECT_TRUE(row.released(rig, mute)) << "the connection is still held";
  }
}

// The completed transcript is handed on at once; the close frame follows it,
// and a service that never answers it has the connection taken away after the
// closing handshake's bound, or when the runtime shuts down.
TEST_P(StreamLive, TheOutcomeDoesNotWaitForTheClosingHandshake) {
  // Well under the closing handshake's 2 s bound, which a wait for the close
  // would take; a slow build gets what slack is left below it.
  const auto at_once = std::min<std::chrono::milliseconds>(scaled(1s), 1800ms);
  for (const bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "the runtime shuts down meanwhile" : "the service never answers");
    StreamRig rig(GetParam());
    RtScript script = completes_with("quick");
    script.swallow_after_commit = true;
    rig.realtime.script(script);
    rig.add(testing::test_audio(4800, 2));
    rig.start(48000, 2);
    ASSERT_TRUE(rig.wait_appends(1));
    const auto committed = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.commit());
    EXPECT_EQ(testing::show(rig.result()), "ok: quick | res-1");
    EXPECT_LT(std::chrono::steady_clock::now() - committed, at_once)
        << "the outcome waited for the service's answer to the close frame";
    EXPECT_TRUE(rig.task_done(scaled(60s)));
    // The close frame went out: masked, without a payload.
    ASSERT_TRUE(rig.realtime.wait_for([](const RtConnection& c) { return c.swallowed.size() >= 6; },
                                      scaled(3s)));
    EXPECT_EQ(rig.seen().swallowed.substr(0, 2), "\x88\x80");
    if (shut_down) {
      const auto before = std::chrono::steady_clock::now();
      rig.runtime.shutdown();
      EXPECT_LT(std::chrono::steady_clock::now() - before, at_once)
          << "the shutdown waited for the close";
    } else {
      EXPECT_TRUE(rig.wait_ended(4s)) << "the closing handshake is not bounded";
    }
  }
}

TEST_P(StreamLive, TheTaskReleasesEverythingItHeld) {
  StreamRig rig(GetParam());
  rig.realtime.script(completes_with("bye"));
  rig.add(testing::test_audio(4800, 2));
  rig.start(48000, 2);
  ASSERT_TRUE(rig.wait_appends(1));
  ASSERT_TRUE(rig.commit());
  EXPECT_EQ(testing::show(rig.result()), "ok: bye | res-1");
  ASSERT_TRUE(rig.task_done());
  EXPECT_EQ(rig.buffer.use_count(), 1) << "the task still holds the capture";
  EXPECT_FALSE(rig.control.send(StreamControl::Commit)) << "the queue still has a receiver";
  EXPECT_TRUE(rig.wait_ended());
}

TEST_P(StreamLive, AnOutcomeNobodyReceivesIsDroppedQuietly) {
  StreamRig rig(GetParam());
  rig.realtime.script(completes_with("unheard"));
  rig.add(testing::test_audio(4800, 2));
  rig.start(48000, 2);
  // Dropped once the session streams: dropped sooner, the opening would be
  // abandoned instead, as soon as the session looks.
  ASSERT_TRUE(rig.wait_appends(1));
  rig.outcome.reset();
  ASSERT_TRUE(rig.commit());
  EXPECT_TRUE(rig.task_done());
  ASSERT_TRUE(rig.wait_ended());
  const auto kinds = rig.seen().kinds();
  EXPECT_EQ(kinds.front(), K::Append);
  EXPECT_EQ(kinds.back(), K::End);
}

}  // namespace
}  // namespace tavrine
