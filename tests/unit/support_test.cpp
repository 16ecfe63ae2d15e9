/*
 * Checks the platform helpers: folder lookup from environment variables, JSON quoting and value
 * descriptions, UTF-8 validation, the per-type state registry and the task runtime. The text and
 * folder tests are tables of input and expected output, with a fake environment in place of the
 * real one. The runtime tests share coroutines that report through atomics owned by the test body,
 * so a test must see its task finish before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "platform/folders.hpp"
#include "platform/json_text.hpp"
#include "platform/runtime.hpp"
#include "platform/state_registry.hpp"
#include "time_scale.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lookup owns a copy of the map, so it stays valid after the argument is gone. A variable
  // set to "" is returned as an empty string, distinct from a missing one.
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, RoamingDir) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> dir;
  };
  // A relative or empty XDG_CONFIG_HOME counts as unset and gives way to HOME/.config; with HOME
  // empty or missing as well, there is no folder and the call fails.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg"},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = roaming_dir(env_of(c.env));
    if (c.dir) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->string(), *c.dir);
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
  EXPECT_EQ(temp_dir(env_of({{"TMPDIR", "/var/t"}})), "/var/t");
  // A relative TMPDIR is passed over just like a missing one.
  EXPECT_EQ(temp_dir(env_of({{"TMPDIR", "rel"}})), "/tmp");
  EXPECT_EQ(temp_dir(env_of({})), "/tmp");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(JsonText, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"/", R"("/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f é", "\"\x7f é\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_quote(in), out);
}

TEST(JsonText, DescribeAndUtf8) {
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it must be read as
  // unsigned to keep its digits. Arrays and objects are named by kind, without their content.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},           {"true", "boolean `true`"},
      {"-3", "integer `-3`"},     {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"}, {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[1]", "sequence"},        {"{}", "map"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(describe_json_value(nlohmann::json::parse(json)), text);

  // The refused rows are, in order: a lead byte alone, an overlong "/", the surrogate U+D800,
  // U+110000 just above the last code point, a three-byte sequence cut short, and a stray
  // continuation byte.
  const std::pair<std::string, bool> utf8[] = {
      {"plain", true},         {"é日😀", true},          {"\xC3", false},
      {"\xC0\xAF", false},     {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},     {"\x80", false},
  };
  for (const auto& [s, ok] : utf8) EXPECT_EQ(is_utf8(s), ok) << s;
}

struct Widget {
  int n = 0;
};

TEST(StateRegistry, OneValuePerType) {
  StateRegistry reg;
  EXPECT_FALSE(reg.has<Widget>());
  reg.manage(std::make_shared<Widget>(Widget{7}));
  EXPECT_EQ(reg.get<Widget>().n, 7);
  // Managing a second value ends the process, so it is run in a child; the registry here still
  // holds the first Widget.
  EXPECT_EXIT(reg.manage(std::make_shared<Widget>()), ::testing::ExitedWithCode(101),
              "already being managed");
  EXPECT_EXIT(reg.get<int>(), ::testing::ExitedWithCode(101), "state\\(\\) called before manage");
}

// `done` is written last: after that the coroutine no longer touches the caller's atomics.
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
  // A 300 ms sleep leaves room for about 60 ticks of 5 ms, so more than 5 passes even on a slow
  // machine, while a stalled worker would add next to none.
  EXPECT_GT(ticks - before, 5);
  // The ticker holds pointers to the locals above, so the test waits for `done` before they go out
  // of scope.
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
    // The job captures its own copy of the string and returns 1000 + 1 characters, hence the 1001
    // below.
    auto job = r->blocking([held] { return held + "!"; });
    co_return co_await std::move(job);
  };
  EXPECT_EQ(runtime.block_on(owning(&runtime)).size(), 1001u);
}

}  // namespace
}  // namespace tavrine
