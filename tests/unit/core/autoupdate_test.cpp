// The background loop's passes on a clock the test drives, with the real
// facility and the loopback update server.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/autoupdate.hpp"
#include "core/config.hpp"
#include "core/debug_log.hpp"
#include "fakes/fake_shell.hpp"
#include "fixtures/update_fixture.hpp"
#include "pipeline/fsm.hpp"
#include "update_release.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::kBetaManifest;
using peers::kStableManifest;

class UpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testing::installed_facility(site_, root_, dir_.path() / "downloads");
    ASSERT_TRUE(f.ok()) << f.error();
    app_->facilities_.updater = *f;
    app_->state().manage(fsm_);
    app_->state().manage(std::make_shared<PendingUpdate>());
  }

  void set_config(bool auto_update, bool beta) {
    Config c = load_config(app_);
    c.auto_update = auto_update;
    c.beta_updates = beta;
    ASSERT_TRUE(write_config(app_, c).ok());
  }

  // Runs the loop to its end; at the n-th wait, script[n] runs (false ends the loop).
  std::vector<std::chrono::seconds> run(std::vector<std::function<bool()>> script) {
    std::vector<std::chrono::seconds> waits;
    AutoupdateDeps deps;
    deps.addresses = {site_.server.url(kStableManifest), site_.server.url(kBetaManifest)};
    // As the wiring gives it.
    deps.busy = [this] {
      if (busy_fails_with) throw std::runtime_error(*busy_fails_with);
      return fsm_busy(*fsm_);
    };
    deps.sleep = [&](std::chrono::seconds d) {
      waits.push_back(d);
      const size_t n = waits.size() - 1;
      return n < script.size() && script[n]();
    };
    autoupdate_loop(app_, deps);
    return waits;
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    const auto file = log_folder(app_) / "debug.log";
    if (!fs::exists(file)) return lines;
    std::string text = peers::read_bytes(file);
    size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      lines.push_back(line.substr(line.find(' ') + 1));  // drop the timestamp
      start = nl + 1;
    }
    return lines;
  }

  std::string installed_version() { return testing::installed_version(root_); }

  testing::TempDir dir_;
  peers::ReleaseSite site_{dir_.path()};
  fs::path root_ = dir_.path() / "apps" / "tavrine";
  std::shared_ptr<testing::FakeShell> app_ = testing::make_fake_shell();
  std::shared_ptr<Fsm> fsm_ = std::make_shared<Fsm>();
  std::optional<std::string> busy_fails_with;  // the busy question throws it
};

TEST_F(UpdateLoop, PassesLogWhatHappenedAndRestartOnceIdle) {
  const auto good = site_.release("0.3.0-beta.1");
  const auto broken = site_.release("0.2.0");
  set_config(false, false);

  int hits_at_first_wait = -1;
  std::optional<FinishMark> finishing;
  const auto waits = run({
      // 90 s: nothing asked yet. Pass 1 then runs with auto_update off.
      [&] {
        hits_at_first_wait = site_.server.hits(kStableManifest) + site_.server.hits(kBetaManifest);
        return true;
      },
      // Pass 2: switched on; the manifest fails.
      [&] {
        set_config(true, false);
        site_.server.serve_json(kStableManifest, "{}", 500);
        return true;
      },
      // Pass 3: nothing newer.
      [&] {
        site_.announce(kStableManifest, broken, "Fixes", "0.1.39");
        return true;
      },
      // Pass 4: found, but the download fails.
      [&] {
        site_.announce(kStableManifest, broken);
        site_.server.serve(broken.package_path, {404, "", "text/plain"});
        return true;
      },
      // Pass 5: the beta channel has a good one, installed while a dictation runs.
      [&] {
        set_config(true, true);
        site_.announce(kBetaManifest, good);
        fsm_set_active(*fsm_, true);
        return true;
      },
      // Two idle polls: the dictation stops during the first, as stop_flow
      // does it, but its finish step still runs; it ends during the second.
      [&] {
        finishing.emplace(*fsm_);
        fsm_set_active(*fsm_, false);
        return true;
      },
      [&] {
        EXPECT_EQ(app_->restarts, 0);
        finishing.reset();
        return true;
      },
  });

  EXPECT_EQ(hits_at_first_wait, 0);
  EXPECT_EQ(waits,
            (std::vector<std::chrono::seconds>{90s, 21600s, 21600s, 21600s, 21600s, 30s, 30s}));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "autoupdate: check failed: the update manifest request failed with status: 500",
                "autoupdate: check ok — already latest",
                "autoupdate: found v0.2.0, installing",
                "autoupdate: install failed: Download request failed with status: 404",
                "autoupdate: found v0.3.0-beta.1, installing",
                "autoupdate: v0.3.0-beta.1 installed — relaunching",
            }));
  EXPECT_EQ(app_->restarts, 1);
  EXPECT_EQ(installed_version(), "0.3.0-beta.1");
  // The loop never touches the page's slot.
  EXPECT_FALSE(app_->state().get<PendingUpdate>().update.has_value());
}

TEST_F(UpdateLoop, IdleInstallRestartsAtOnceAndUnreadableSettingsMeanDefaults) {
  // A config.json that cannot be read: auto_update on, stable channel.
  fs::create_directories(app_->config_dir());
  peers::write_bytes(app_->config_file(), "{ not json");
  const auto r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  site_.announce(kBetaManifest, site_.release("0.9.0"));

  const auto waits = run({[] { return true; }});
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{90s}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"autoupdate: found v0.2.0, installing",
                                                   "autoupdate: v0.2.0 installed — relaunching"}));
  EXPECT_EQ(app_->restarts, 1);
  EXPECT_EQ(site_.server.hits(kBetaManifest), 0);
  EXPECT_EQ(installed_version(), "0.2.0");
}

TEST_F(UpdateLoop, AFailingVersionIsTriedAgainEveryPass) {
  const auto r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  site_.server.serve(r.package_path, {500, "", "text/plain"});
  const auto waits =
      run({[] { return true; }, [] { return true; }, [] { return true; }, [] { return false; }});
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{90s, 21600s, 21600s, 21600s}));
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back("autoupdate: found v0.2.0, installing");
    expected.push_back("autoupdate: install failed: Download request failed with status: 500");
  }
  EXPECT_EQ(log_lines(), expected);
  EXPECT_EQ(app_->restarts, 0);
  EXPECT_EQ(installed_version(), "0.1.39");
}

TEST_F(UpdateLoop, NoFailureOfAPassEndsTheLoop) {
  const auto good = site_.release("0.2.0");
  const std::string overflow_text =
      "the update manifest is not valid JSON: [json.exception.out_of_range.406] number overflow "
      "parsing '1e999'";
  const auto waits = run({
      // Pass 1: a manifest of five bytes.
      [&] {
        site_.server.serve_json(kStableManifest, "1e999");
        return true;
      },
      // Pass 2: a newer version with one member too large for a double.
      [&] {
        std::string text = site_.manifest_json(good, "Fixes", std::nullopt, "linux-x86_64");
        text.insert(text.size() - 1, R"(,"size":1e999)");
        site_.server.serve_json(kStableManifest, text);
        return true;
      },
      // Pass 3: a good one is installed, but the new process cannot be started.
      [&] {
        site_.announce(kStableManifest, good);
        app_->restart_fails_with = "the program could not be started again: No such file";
        return true;
      },
      // Pass 4: the same offer is not installed again.
      [&] { return true; },
      // Pass 5: a newer one, and the question of a busy dictation throws.
      [&] {
        site_.announce(kStableManifest, site_.release("0.3.0"));
        busy_fails_with = "the dictation state is gone";
        return true;
      },
      // Pass 6: nothing new.
      [&] { return true; },
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{90s, 21600s, 21600s, 21600s, 21600s,
                                                      21600s, 21600s}));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "autoupdate: check failed: " + overflow_text,
                "autoupdate: check failed: " + overflow_text,
                "autoupdate: found v0.2.0, installing",
                "autoupdate: v0.2.0 installed — relaunching",
                "autoupdate: relaunch failed: the program could not be started again: No such file",
                "autoupdate: check ok — already latest",
                "autoupdate: found v0.3.0, installing",
                "autoupdate: pass failed: the dictation state is gone",
                "autoupdate: check ok — already latest",
            }));
  EXPECT_EQ(site_.server.hits(good.package_path), 1);
  EXPECT_EQ(app_->restarts, 0);
  EXPECT_EQ(installed_version(), "0.3.0");
}

}  // namespace
}  // namespace tavrine
