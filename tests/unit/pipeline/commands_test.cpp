// The dictation's page commands through the router.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "fixtures/dictation_fixture.hpp"
#include "pipeline/commands.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using testing::DictationTest;
using testing::hud;
using testing::hud_done;
using testing::hud_error;
using testing::ScriptedRecorder;

// One page call and the answer it got (now, or later from a task).
class Call {
 public:
  Call(const ShellHandle& app, std::string name, Json args) : state_(std::make_shared<State>()) {
    PageCall call{std::move(name), std::move(args), [st = state_](Answer a) {
                    std::lock_guard lock(st->mu);
                    st->answer.emplace(std::move(a));
                    st->cv.notify_all();
                  }};
    handled_ = dispatch_command(pipeline_commands(), app, call);
  }
  bool handled() const { return handled_; }
  bool answered() const {
    std::lock_guard lock(state_->mu);
    return state_->answer.has_value();
  }
  // The answer's JSON text, or "error: {text}".
  std::string wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, testing::scaled(limit),
                             [&] { return state_->answer.has_value(); })) {
      return "<no answer>";
    }
    const Answer& a = *state_->answer;
    return a ? *a : "error: " + a.error();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_;
  bool handled_ = false;
};

class CommandsTest : public DictationTest {};

TEST_F(CommandsTest, UiTogglePttAnswersNullAndTogglesWithTheTapCue) {
  Call start(shell_, "ui_toggle_ptt", Json::object());
  ASSERT_TRUE(start.handled());
  EXPECT_TRUE(start.answered());  // a sync row: answered before dispatch returned
  EXPECT_EQ(start.wait(), "null");
  EXPECT_TRUE(fsm_active(fsm()));
  EXPECT_EQ(cues(), std::vector<std::string>{"tap"});

  Call stop(shell_, "ui_toggle_ptt", Json{{"app", 1}});
  EXPECT_EQ(stop.wait(), "null");
  EXPECT_FALSE(fsm_active(fsm()));
  ASSERT_TRUE(wait_huds(2));
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("listening"), hud_error("no audio captured")}));
}

TEST_F(CommandsTest, InjectTextAnswersThePasteResultAsAString) {
  Call ok(shell_, "inject_text", Json{{"text", "h\xC3\xA9llo"}});
  EXPECT_EQ(ok.wait(), "\"pasted\"");
  EXPECT_EQ(clipboard_->content(), std::optional<std::string>("h\xC3\xA9llo"));

  Call missing(shell_, "inject_text", Json::object());
  EXPECT_EQ(missing.wait(),
            "error: invalid args `text` for command `inject_text`: command inject_text missing "
            "required key text");
  Call wrong(shell_, "inject_text", Json{{"text", 5}});
  EXPECT_EQ(wrong.wait().rfind("error: invalid args `text` for command `inject_text`: ", 0), 0u);

  clipboard_->set_fails_with = "the clipboard is held by another program";
  Call refused(shell_, "inject_text", Json{{"text", "x"}});
  EXPECT_EQ(refused.wait(), "error: the clipboard is held by another program");
  EXPECT_EQ(clipboard_->sets(), (std::vector<std::string>{"h\xC3\xA9llo", "x"}));
}

TEST_F(CommandsTest, FinishUtteranceWithoutACaptureShowsTheErrorAndAnswersNull) {
  Call call(shell_, "finish_utterance", Json::object());
  EXPECT_EQ(call.wait(), "null");
  EXPECT_EQ(huds(), std::vector<std::string>{hud_error("not recording")});
}

TEST_F(CommandsTest, FinishUtteranceRunsTheWholeStepBeforeItAnswers) {
  engine_->script("/functions/v1/transcribe",
                  peers::EngineReply::json(200, R"({"english":"From the page.","arabic":"p"})"));
  ASSERT_TRUE(recorder_tx().send(RecorderCommand::Start{}).ok());
  ASSERT_TRUE(wait_until([&] { return audio_->live_streams() == 1; }));
  feed(1.0);
  Call call(shell_, "finish_utterance", Json::object());
  EXPECT_EQ(call.wait(), "null");
  EXPECT_EQ(huds(), (std::vector<std::string>{hud("processing"), hud_done("From the page.", "p")}));
  EXPECT_EQ(clipboard_->content(), std::optional<std::string>("From the page."));
  EXPECT_FALSE(fsm_active(fsm()));  // the page's finish never touches the dictation state
}

TEST_F(CommandsTest, FinishUtteranceWithTheRecorderGoneAnswersItsError) {
  recorder_tx().close();
  Call call(shell_, "finish_utterance", Json::object());
  EXPECT_EQ(call.wait(), "error: sending on a closed channel");
  EXPECT_TRUE(huds().empty());
}

class SilentRecorderCommandsTest : public DictationTest {
 protected:
  RecorderKind recorder_kind() const override { return RecorderKind::Scripted; }
};

// The recorder answers only after the program has given up.
TEST_F(SilentRecorderCommandsTest, FinishUtteranceGivesUpAfterFiveSeconds) {
  std::promise<void> open;
  scripted_->on_stop(
      {ScriptedRecorder::recording(1.0, 1.0), 0ms, false, open.get_future().share()});
  const auto start = std::chrono::steady_clock::now();
  Call call(shell_, "finish_utterance", Json::object());
  const std::string answer = call.wait();
  const auto waited = std::chrono::steady_clock::now() - start;
  open.set_value();
  EXPECT_EQ(answer, "error: timed out waiting on channel");
  EXPECT_GE(waited, 5s);
  EXPECT_TRUE(huds().empty());
}

}  // namespace
}  // namespace tavrine
