/*
 * Follows a page call through the command table: dispatch_command looks up the row by name, the
 * handler decodes its arguments through CallArgs, and the Answer comes back through the Reply
 * stored in the call. Here that Reply appends to an Answers object, which the tests inspect along
 * with the files a command leaves behind. Synchronous rows have answered by the time dispatch
 * returns, so their tests read the result directly. Task rows answer later, and their tests have
 * to wait. Error texts are compared in full, so a change of wording in the decoder shows up here.
 */
#include "core/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/config.hpp"
#include "fakes/fake_shell.hpp"
#include "fixtures/time_scale.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::make_fake_shell;
using testing::read_file;

// Collects the answers a call receives.
struct Answers {
  // Guards got, since a task may answer from another thread while the test is looking.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> got;

  // The callback keeps a pointer to this object, so the object must outlive any call that can
  // still answer.
  Reply reply() {
    return [this](Answer a) {
      std::lock_guard lock(mu);
      got.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // Returns false if fewer than n answers arrive within the scaled limit. The predicate is tested
  // before sleeping, so an answer that came earlier is not missed.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::scaled(limit), [&] { return got.size() >= n; });
  }
};

PageCall call(std::string name, const std::string& args, Answers& answers) {
  return PageCall{std::move(name), Json::parse(args), answers.reply()};
}

TEST(Router, NamesMatchExactly) {
  auto app = make_fake_shell();
  for (const char* name : {"Load_config", "load_config ", "load_configx", "LOAD_CONFIG",
                           "loadConfig", "load-config", "", "plugin:window|show"}) {
    Answers answers;
    auto c = call(name, "{}", answers);
    // False means that no row matched. The reply is then left unused, so the caller still has to
    // answer the page.
    EXPECT_FALSE(dispatch_command(core_commands(), app, c)) << name;
    EXPECT_TRUE(answers.got.empty());
  }
  EXPECT_EQ(command_not_found_text("Open_url"), "Command Open_url not found");
}

TEST(Router, LoadConfigAnswersTheCompactRecord) {
  auto app = make_fake_shell();
  Answers answers;
  // The extra keys, app and state among them, must neither disturb the command nor cause an error.
  auto c = call("load_config", R"({"app": 1, "state": 2, "other": 3})", answers);
  ASSERT_TRUE(dispatch_command(core_commands(), app, c));
  ASSERT_EQ(answers.got.size(), 1u);
  ASSERT_TRUE(answers.got[0].ok());
  // No config file was written in this shell, so the defaults come back.
  EXPECT_EQ(answers.got[0].value(), serialize_config_compact(default_config()));
}

TEST(Router, SaveConfigWritesOrRefusesWithoutTouchingTheFile) {
  const std::string p = "invalid args `config` for command `save_config`: ";
  struct Case {
    std::string args;
    std::optional<std::string> error;
  };
  // The record may also come as an array filled by position, engine_url first and hotkey second.
  // Unknown keys are ignored, and the string "true" is not converted to a boolean. When both
  // required fields are absent, as with only device_id, engine_url is the one reported.
  const Case cases[] = {
      {R"({"config": {"engine_url": "u", "hotkey": "k", "extra": true}})", std::nullopt},
      {R"({"config": ["u", "k"]})", std::nullopt},
      {R"({})", p + "command save_config missing required key config"},
      {R"([])", p + "command save_config missing required key config"},
      {R"({"config": {"engine_url": "u"}})", p + "missing field `hotkey`"},
      {R"({"config": {"device_id": "d"}})", p + "missing field `engine_url`"},
      {R"({"config": {"engine_url": "u", "hotkey": "k", "mic_button": "true"}})",
       p + "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args);
    auto app = make_fake_shell();
    // Seeds text that no successful save would produce, so a refused call can be shown to have
    // left the file alone.
    testing::write_file(app->config_file(), "sentinel");
    Answers answers;
    auto c = call("save_config", tc.args, answers);
    ASSERT_TRUE(dispatch_command(core_commands(), app, c));
    ASSERT_EQ(answers.got.size(), 1u);
    const Answer& a = answers.got[0];
    if (tc.error) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), *tc.error);
      EXPECT_EQ(read_file(app->config_file()), "sentinel");
    } else {
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(a.value(), "null");
      // Fields the page omitted take their default values, and unknown ones such as extra are not
      // written.
      Config want = default_config();
      want.engine_url = "u";
      want.hotkey = "k";
      EXPECT_EQ(read_file(app->config_file()), serialize_config_pretty(want));
    }
  }
}

TEST(Router, SaveConfigPassesTheWriteError) {
  auto app = make_fake_shell();
  // A folder at the file's path makes the write fail even for root, which permission bits would
  // not ensure. Error 21 is EISDIR on Linux.
  std::filesystem::create_directories(app->config_file());
  Answers answers;
  auto c = call("save_config", R"({"config": ["u", "k"]})", answers);
  ASSERT_TRUE(dispatch_command(core_commands(), app, c));
  // at(0) throws if no answer arrived, where an index would read past the end.
  ASSERT_FALSE(answers.got.at(0).ok());
  EXPECT_EQ(answers.got[0].error(), "Is a directory (os error 21)");
}

TEST(Router, LogDebugCommand) {
  auto app = make_fake_shell();
  struct Case {
    const char* args;
    const char* error;  // nullptr: answered null
  };
  const Case cases[] = {
      {R"({"msg": "boot mic auth: true"})", nullptr},
      {R"({})",
       "invalid args `msg` for command `log_debug`: command log_debug missing required key msg"},
      {R"({"msg": 5})", "invalid args `msg` for command `log_debug`: invalid type: integer `5`, "
                        "expected a string"},
      {R"({"msg": null})",
       "invalid args `msg` for command `log_debug`: invalid type: null, expected a string"},
  };
  for (const auto& tc : cases) {
    Answers answers;
    auto c = call("log_debug", tc.args, answers);
    ASSERT_TRUE(dispatch_command(core_commands(), app, c));
    ASSERT_EQ(answers.got.size(), 1u);
    if (tc.error) {
      ASSERT_FALSE(answers.got[0].ok());
      EXPECT_EQ(answers.got[0].error(), tc.error);
    } else {
      EXPECT_EQ(answers.got[0].value(), "null");
    }
  }
  const std::string log = read_file(app->config_dir() / "debug.log");
  EXPECT_NE(log.find(" boot mic auth: true\n"), std::string::npos);
  // The shell is shared by the cases, so a single newline shows that the three refused calls
  // logged nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(RouterArgs, Decoding) {
  auto app = make_fake_shell();
  auto args = [&](const std::string& json) { return CallArgs(app, "save_mic_pos", Json::parse(json)); };
  const std::string p = "invalid args `x` for command `save_mic_pos`: ";
  struct I32Case {
    const char* json;
    std::optional<int32_t> value;
    std::string error;
  };
  // The number must be written as an integer: 10.0 and 1e3 are refused although their values are
  // whole. The message prints the parsed value, so 1e3 appears as 1000.0. An integer outside the
  // 32-bit range, such as 3000000000, is an invalid value and not an invalid type.
  const I32Case ints[] = {
      {R"({"x": 10})", 10, ""},
      {R"({"x": -50})", -50, ""},
      {R"({"x": -2147483648})", INT32_MIN, ""},
      {R"({"x": 2147483647})", INT32_MAX, ""},
      {R"({"x": 2.5})", std::nullopt, p + "invalid type: floating point `2.5`, expected i32"},
      {R"({"x": 10.0})", std::nullopt, p + "invalid type: floating point `10.0`, expected i32"},
      {R"({"x": 1e3})", std::nullopt, p + "invalid type: floating point `1000.0`, expected i32"},
      {R"({"x": 3000000000})", std::nullopt,
       p + "invalid value: integer `3000000000`, expected i32"},
      {R"({"x": -2147483649})", std::nullopt,
       p + "invalid value: integer `-2147483649`, expected i32"},
      {R"({"x": "10"})", std::nullopt, p + "invalid type: string \"10\", expected i32"},
      {R"({"y": 1})", std::nullopt, p + "command save_mic_pos missing required key x"},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.json);
    auto r = args(c.json).i32("x");
    if (c.value) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }

  auto on = CallArgs(app, "set_mic_button", Json::parse(R"({"on": "true", "off": true})"));
  EXPECT_EQ(on.boolean("on").error(),
            "invalid args `on` for command `set_mic_button`: invalid type: string \"true\", "
            "expected a boolean");
  EXPECT_TRUE(*on.boolean("off"));

  // An absent key and an explicit null both succeed with an empty optional, while a value of the
  // wrong type is still an error. The star in the checks below unwraps the result, leaving the
  // optional to compare.
  auto cue = [&](const std::string& json) {
    return CallArgs(app, "native_start_recording", Json::parse(json)).optional_text("cue");
  };
  EXPECT_EQ(*cue("{}"), std::nullopt);
  EXPECT_EQ(*cue(R"({"cue": null})"), std::nullopt);
  EXPECT_EQ(*cue(R"({"cue": "tap"})"), std::optional<std::string>("tap"));
  EXPECT_EQ(cue(R"({"cue": 1})").error(),
            "invalid args `cue` for command `native_start_recording`: invalid type: integer "
            "`1`, expected a string");
}

// Task commands answer from the runtime, while sync calls are answered at once.
TEST(Router, TaskCommandsRunDetached) {
  auto app = make_fake_shell();
  std::promise<void> release;
  // Shared so that the handler can hold its own copy and more than one call of the row can watch
  // the same signal.
  auto released = release.get_future().share();
  // A row holds a name, a synchronous handler and a task handler, with one of the two handlers
  // left empty.
  const CommandRow table[] = {
      {"quick", [](const CallArgs&) -> Answer { return std::string("1"); }, {}},
      {"slow", {},
       [released](CallArgs a) -> rt::Task<Answer> {
         // The arguments are taken by value so that they live in the coroutine frame after
         // dispatch has returned. The captured future stays in the lambda object instead, which
         // therefore has to outlive the task. The loop below sleeps through the runtime and does
         // not block on the future, so other tasks can run meanwhile.
         auto n = a.i32("n");
         if (!n) co_return make_error(n.error());
         while (released.wait_for(0s) != std::future_status::ready) co_await rt::sleep_for(5ms);
         co_return std::to_string(*n * 2);
       }},
      {"throws", {},
       [](CallArgs) -> rt::Task<Answer> {
         // The unreachable co_return after this line makes the lambda a coroutine. Without it the
         // body would be an ordinary function and throw during the call itself, not inside the
         // task.
         throw std::runtime_error("boom");
         co_return std::string("never");
       }},
  };
  Answers slow, quick, bad, thrown;
  PageCall s{"slow", Json::parse(R"({"n": 21})"), slow.reply()};
  PageCall b{"slow", Json::parse(R"({"n": "x"})"), bad.reply()};
  PageCall t{"throws", Json::object(), thrown.reply()};
  ASSERT_TRUE(dispatch_command(table, app, s));
  // Finding the row is enough for true. The bad argument is only discovered inside the task and
  // comes back as its answer.
  ASSERT_TRUE(dispatch_command(table, app, b));
  ASSERT_TRUE(dispatch_command(table, app, t));
  PageCall q{"quick", Json::object(), quick.reply()};
  ASSERT_TRUE(dispatch_command(table, app, q));
  ASSERT_EQ(quick.got.size(), 1u);  // answered before dispatch returned
  {
    // The slow task is running by its own schedule, so got is read under the lock. It must be
    // empty because release has not been set.
    std::lock_guard lock(slow.mu);
    EXPECT_TRUE(slow.got.empty());
  }
  // Both failing calls are awaited before the release, which shows that the waiting task does not
  // hold them up.
  ASSERT_TRUE(bad.wait_for(1));
  EXPECT_EQ(bad.got[0].error(),
            "invalid args `n` for command `slow`: invalid type: string \"x\", expected i32");
  ASSERT_TRUE(thrown.wait_for(1));
  EXPECT_EQ(thrown.got[0].error(), "boom");
  // Lets the slow task leave its loop and answer 21 * 2 = 42.
  release.set_value();
  ASSERT_TRUE(slow.wait_for(1));
  EXPECT_EQ(slow.got[0].value(), "42");
}

}  // namespace
}  // namespace tavrine
