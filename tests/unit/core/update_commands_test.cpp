// check_update / install_update and the shared check, on the fake shell with the
// real facility and the loopback update server.
#include "core/update_commands.hpp"
#include "fixtures/update_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/config.hpp"
#include "fakes/fake_shell.hpp"
#include "update_release.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using peers::kBetaManifest;
using peers::kStableManifest;
using peers::Release;

// Waits for a task's answer (through an optional: Answer has no empty state).
Answer run(testing::FakeShell& app, rt::Task<Answer> task) {
  auto wrapped = [](rt::Task<Answer> t) -> rt::Task<std::optional<Answer>> {
    Answer a = co_await std::move(t);
    co_return std::optional<Answer>(std::move(a));
  };
  return std::move(*app.runtime().block_on(wrapped(std::move(task))));
}

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testing::installed_facility(site_, root_, dir_.path() / "downloads");
    ASSERT_TRUE(f.ok()) << f.error();
    app_->facilities_.updater = *f;
    app_->state().manage(std::make_shared<PendingUpdate>());
  }

  void set_beta(bool on) {
    Config c = load_config(app_);
    c.beta_updates = on;
    ASSERT_TRUE(write_config(app_, c).ok());
  }
  Answer check() {
    return run(*app_, check_update(CallArgs(app_, "check_update", Json::object()), addresses_));
  }
  Answer install() {
    return run(*app_, install_update(CallArgs(app_, "install_update", Json::object())));
  }
  std::string installed_version() { return testing::installed_version(root_); }

  testing::TempDir dir_;
  peers::ReleaseSite site_{dir_.path()};
  fs::path root_ = dir_.path() / "apps" / "tavrine";
  std::shared_ptr<testing::FakeShell> app_ = testing::make_fake_shell();
  ManifestAddresses addresses_{site_.server.url(kStableManifest), site_.server.url(kBetaManifest)};
};

const std::string kNoPending = "no pending update — run check first";

TEST_F(UpdateCommands, FoundUpdateWaitsForInstallAndIsTakenOnce) {
  // Before any check, through the router's own row.
  std::promise<Answer> answer;
  PageCall call{"install_update", Json::object(),
                [&](Answer a) { answer.set_value(std::move(a)); }};
  ASSERT_TRUE(dispatch_command(update_commands(), app_, call));
  auto routed = answer.get_future();
  ASSERT_EQ(routed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(routed.get().error(), kNoPending);

  const Release r = site_.release("0.2.0");
  site_.announce(kStableManifest, r, "Fixes");
  auto first = check();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, R"({"channel":"stable","notes":"Fixes","version":"0.2.0"})");
  EXPECT_EQ(site_.server.hits(kStableManifest), 1);
  EXPECT_EQ(site_.server.hits(kBetaManifest), 0);

  // Nothing newer, then a failing check: the pending update stays.
  site_.announce(kStableManifest, r, "Fixes", "0.1.39");
  EXPECT_EQ(check().value(), "null");
  site_.server.serve_json(kStableManifest, "{}", 503);
  EXPECT_EQ(check().error(), "the update manifest request failed with status: 503");

  auto installed = install();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, "null");
  EXPECT_EQ(installed_version(), "0.2.0");
  EXPECT_EQ(app_->restarts, 0);  // the page restarts, not the command
  EXPECT_EQ(install().error(), kNoPending);
  // What is installed is no update any more, though this process still runs 0.1.39.
  site_.announce(kStableManifest, r, "Fixes");
  EXPECT_EQ(check().value(), "null");
}

TEST_F(UpdateCommands, BetaChannelAndReplacedUpdates) {
  const Release stable = site_.release("0.2.0");
  const Release beta = site_.release("0.3.0-beta.1");
  site_.announce(kStableManifest, stable);
  site_.announce(kBetaManifest, beta, std::nullopt);

  set_beta(true);
  EXPECT_EQ(check().value(), R"({"channel":"beta","notes":null,"version":"0.3.0-beta.1"})");
  EXPECT_EQ(site_.server.hits(kBetaManifest), 1);
  EXPECT_EQ(site_.server.hits(kStableManifest), 0);

  // The later find replaces the earlier one, which is never installed.
  set_beta(false);
  EXPECT_EQ(check().value(), R"({"channel":"stable","notes":"Fixes","version":"0.2.0"})");
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installed_version(), "0.2.0");
  EXPECT_EQ(site_.server.hits(beta.package_path), 0);
}

TEST_F(UpdateCommands, FailuresReachThePageUnchanged) {
  const Release r = site_.release("0.2.0");

  // A failed install empties the slot all the same.
  site_.announce(kStableManifest, r);
  ASSERT_TRUE(check().ok());
  site_.server.serve(r.package_path, {404, "", "text/plain"});
  EXPECT_EQ(install().error(), "Download request failed with status: 404");
  EXPECT_EQ(install().error(), kNoPending);
  EXPECT_EQ(installed_version(), "0.1.39");

  addresses_.stable = "https://exa mple.com/downloads/latest.json";
  auto bad = check();
  EXPECT_EQ(bad.error(), "bad endpoint: " + parse_url(addresses_.stable).error());
  addresses_.stable = site_.server.url(kStableManifest);

  // The settings page reads these as "you are on the latest version".
  const std::regex is_latest_error("fallback platform|no platforms|platform.*not.*found",
                                   std::regex::icase);
  site_.announce(kStableManifest, r, "Fixes", std::nullopt, "windows-x86_64");
  auto missing = check();
  EXPECT_EQ(missing.error(),
            "the platform `linux-x86_64` was not found in the response `platforms` object");
  EXPECT_TRUE(std::regex_search(missing.error(), is_latest_error));
  site_.server.serve_json(kStableManifest, R"({"version": "0.2.0"})");
  EXPECT_TRUE(std::regex_search(check().error(), is_latest_error));
  EXPECT_EQ(install().error(), kNoPending);

  // A number too large for a double is an unreadable manifest, in the facility's words.
  site_.server.serve_json(kStableManifest, "1e999");
  EXPECT_EQ(check().error(),
            "the update manifest is not valid JSON: [json.exception.out_of_range.406] number "
            "overflow parsing '1e999'");
}

TEST(UpdateAddresses, BuildHostGivesBothManifests) {
  const auto a = default_manifest_addresses();
  EXPECT_TRUE(a.stable.starts_with("https://"));
  EXPECT_TRUE(a.stable.ends_with("/downloads/latest.json"));
  EXPECT_TRUE(a.beta.ends_with("/downloads/beta/latest.json"));
  EXPECT_EQ(a.stable.substr(0, a.stable.size() - 11), a.beta.substr(0, a.beta.size() - 16));
  EXPECT_TRUE(parse_url(a.stable).ok());
  EXPECT_TRUE(parse_url(a.beta).ok());
}

}  // namespace
}  // namespace tavrine
