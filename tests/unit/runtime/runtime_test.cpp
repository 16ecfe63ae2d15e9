#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/result.hpp"
#include "fixtures/threads_refused.hpp"
#include "fixtures/time_scale.hpp"
#include "runtime/runtime.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;

rt::Task<void> tick_until(std::atomic<int>* ticks, std::atomic<bool>* stop,
                          std::atomic<bool>* done) {
  while (!*stop) {
    co_await rt::sleep_for(5ms);
    ++*ticks;
  }
  *done = true;
}

rt::Task<int> sleep_on_blocking_pool(rt::Runtime* runtime) {
  auto job = runtime->blocking([] {
    std::this_thread::sleep_for(testing::scaled(300ms));
    return 5;
  });
  co_return co_await std::move(job);
}

TEST(Runtime, BlockingWorkDoesNotStallTasks) {
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false}, done{false};
  rt::Runtime runtime(1, 2);  // one worker: a blocking call on it would freeze the ticker
  runtime.spawn(tick_until(&ticks, &stop, &done));
  const int before = ticks;
  EXPECT_EQ(runtime.block_on(sleep_on_blocking_pool(&runtime)), 5);
  EXPECT_GT(ticks - before, 5);
  stop = true;
  while (!done) std::this_thread::sleep_for(1ms);
}

// Results have no default value; the runtime must carry them anyway.
TEST(Runtime, CarriesValuesWithoutADefault) {
  rt::Runtime runtime(1, 1);
  auto task = [](rt::Runtime* r) -> rt::Task<Result<int>> {
    auto job = r->blocking([]() -> Result<int> { return make_error("nope"); });
    co_return co_await std::move(job);
  };
  auto r = runtime.block_on(task(&runtime));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nope");

  // A job that owns memory: it must be destroyed exactly once.
  auto owning = [](rt::Runtime* r) -> rt::Task<std::string> {
    std::string held(1000, 'x');
    auto job = r->blocking([held] { return held + "!"; });
    co_return co_await std::move(job);
  };
  EXPECT_EQ(runtime.block_on(owning(&runtime)).size(), 1001u);
}

// A request whose thread cannot be started fails alone; the runtime, its other
// tasks and later requests go on.
TEST(Runtime, ARequestWithoutAThreadFailsAlone) {
  rt::Runtime runtime(2, 1);
  auto answer = [](rt::Runtime* r) -> rt::Task<Result<int>> {
    auto job = r->on_own_thread([](std::stop_token) -> Result<int> { return 7; });
    co_return co_await std::move(job);
  };
  auto plain = [](rt::Runtime* r) -> rt::Task<void> {
    auto job = r->on_own_thread([](std::stop_token) {});
    co_await std::move(job);
  };
  {
    testing::ThreadsRefused refused;
    ASSERT_TRUE(refused.ok());
    auto r = runtime.block_on(answer(&runtime));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("cannot start a thread for the request: ")) << r.error();
    EXPECT_THROW(runtime.block_on(plain(&runtime)), std::system_error);
    EXPECT_EQ(runtime.own_threads(), 0u);
  }
  auto again = runtime.block_on(answer(&runtime));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, 7);
  runtime.block_on(plain(&runtime));
}

}  // namespace
}  // namespace tavrine
