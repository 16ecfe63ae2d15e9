/*
 * Builds the application context and checks what it holds: the windows, identity, front-end,
 * security and updater settings, the asset table it was given and the window icon. Tests that read
 * only the description share one context, built on first use and then kept, and the icon tests
 * also read the raw pixels directly. The asset table test and the thread tests build contexts of
 * their own, since they pass in a table or run the build on another thread. The failing builds end
 * the whole process, so they run as death tests in a child process.
 */
#include "context/app_description.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/build_settings.hpp"

namespace tavrine {
namespace {

// Built once, on the first call, and handed out by reference from then on. Addresses taken through
// separate calls therefore stay comparable, which the window() pointer check relies on.
const AppContext& context() {
  static const AppContext c = [] {
    auto built = build_app_context(AssetTable{});
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }();
  return c;
}

const AppDescription& description() { return context().description; }

TEST(AppDescription, DefinesTheFourWindows) {
  const struct {
    const char* label;
    const char* page;
    double width, height;
    bool decorated, transparent, always_on_top, skip_taskbar, resizable, focusable, shadow;
    // clang-format off
  } expected[] = {
      // label      page             w    h    deco   transp on_top skip   resize focus  shadow
      {"main", "index.html", 400, 300, true, false, false, false, true, true, true},
      {"hud", "hud.html", 420, 64, false, true, true, true, false, false, false},
      {"settings", "settings.html", 720, 520, true, false, false, false, true, true, true},
      {"mic", "mic.html", 56, 56, false, true, true, true, false, false, false},
  };
  // clang-format on
  const auto& windows = description().windows;
  // Must be fatal: the loop runs over windows.size() and indexes expected[] with the same i, so a
  // fifth window would read past the end of the table.
  ASSERT_EQ(windows.size(), std::size(expected));
  for (size_t i = 0; i < windows.size(); ++i) {
    const WindowDefinition& w = windows[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.page, e.page);
    // Exact comparison of doubles is fine for these sizes, because small whole numbers are
    // represented exactly.
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_EQ(w.decorated, e.decorated);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.always_on_top, e.always_on_top);
    EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
    EXPECT_EQ(w.resizable, e.resizable);
    EXPECT_EQ(w.focusable, e.focusable);
    EXPECT_EQ(w.shadow, e.shadow);
    // The same in all four: created hidden, not centred, full window controls.
    EXPECT_TRUE(w.created_at_start);
    EXPECT_FALSE(w.visible_at_start);
    EXPECT_FALSE(w.centred);
    EXPECT_TRUE(w.focused_at_start);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.title.empty());
    // Compares addresses: the lookup has to return the element inside the list itself, not an
    // equal copy.
    EXPECT_EQ(description().window(e.label), &w);
  }
  EXPECT_EQ(description().window("settings")->title, "Tavrine");
  // An unknown label gives a null pointer, so callers have to test the result before using it.
  EXPECT_EQ(description().window("other"), nullptr);
}

TEST(AppDescription, EveryWindowHoldsTheGrant) {
  // The labels of the description and the grant's window patterns must agree.
  for (const WindowDefinition& w : description().windows) {
    // Three commands from three plugins, asked from each of the four windows, make twelve
    // decisions. The message adds command and label because the failing line alone would not tell
    // which pair was refused.
    for (const char* command :
         {"plugin:event|listen", "plugin:window|show", "plugin:process|restart"}) {
      EXPECT_EQ(
          decide_access(context().permissions, command, w.label, w.label, PageOrigin::embedded())
              .route,
          AccessDecision::Route::ShellOperation)
          << command << " from " << w.label;
    }
  }
}

TEST(AppDescription, IdentityAndPackageAgree) {
  const AppDescription& d = description();
  EXPECT_EQ(d.product_name, "Tavrine");
  EXPECT_EQ(d.identifier, "com.tavrine.app");
  EXPECT_EQ(d.version, "0.1.39");  // what the version query answers, byte for byte
  EXPECT_EQ(d.package.name, d.product_name);
  // The same version is held as text and as parsed numbers: "0.1.39" becomes 0, 1 and 39. A
  // version bump has to change the text above and these numbers together.
  EXPECT_EQ(d.package.version.major, 0u);
  EXPECT_EQ(d.package.version.minor, 1u);
  EXPECT_EQ(d.package.version.patch, 39u);
  // With no pre-release and no build part, str() has nothing to append after the patch number and
  // can equal the plain text.
  EXPECT_TRUE(d.package.version.pre.empty());
  EXPECT_TRUE(d.package.version.build.empty());
  EXPECT_EQ(d.package.version.str(), d.version);
  EXPECT_EQ(d.package.authors, "you");
  EXPECT_EQ(d.package.program_name, "app");
  EXPECT_FALSE(d.package.description.empty());
  EXPECT_EQ(d.package.description.find('\n'), std::string::npos);
}

TEST(AppDescription, CarriesFrontEndAndSecuritySettings) {
  const AppDescription& d = description();
  EXPECT_EQ(d.dev_server_address.str(), "http://localhost:1420/");
  EXPECT_EQ(d.dev_server_address.port, 1420);
  EXPECT_EQ(d.frontend_dir, "../dist");
  // Vectors compare in order, so moving an icon fails just as adding or dropping one does.
  EXPECT_EQ(d.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  // Absent is checked, which is different from a policy that is present but empty.
  EXPECT_FALSE(d.security.content_security_policy.has_value());
  EXPECT_FALSE(d.security.dev_content_security_policy.has_value());
  EXPECT_FALSE(d.security.freeze_prototype);
  // Packing the three flags into arrays checks them in one comparison; only the first is expected
  // to be on.
  EXPECT_EQ((std::array{d.page_bridge_global, d.disk_asset_access, d.web_inspector}),
            (std::array{true, false, false}));
}

TEST(AppDescription, UpdaterSettingsNameStableManifestAndKey) {
  const auto& settings = description().plugin_settings;
  ASSERT_EQ(settings.size(), 1u);
  const nlohmann::json& updater = settings.at("updater");
  const std::string endpoint =
      std::string("https://") + build::kUpdateHost + "/downloads/latest.json";
  // Comparing the dumped text covers the whole object, so an extra key fails too. The order of the
  // keys here does not matter, because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(updater.dump(),
            nlohmann::json({{"endpoints", {endpoint}}, {"pubkey", build::kUpdatePubkey}}).dump());

  auto url = parse_url(updater["endpoints"][0].get<std::string>());
  // Must be fatal, since the lines below reach into the parsed value.
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->path, "/downloads/latest.json");

  // The key is base64 of a two-line minisign public-key file.
  const std::string key = updater["pubkey"].get<std::string>();
  // 152 characters are 38 groups of four, so the decoded file has at most 38 * 3 = 114 bytes.
  EXPECT_EQ(key.size(), 152u);
  // Base64 text is always longer than what it decodes to, so a buffer of the text's own size is
  // enough.
  std::string file(key.size(), '\0');
  size_t len = 0;
  // With no characters to ignore and no end pointer, libsodium returns 0 only when it has consumed
  // the whole text. A stray character or wrong padding therefore fails here.
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(),
                        key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  // Cuts off the unused zero bytes, which would otherwise count towards the length of the key
  // line.
  file.resize(len);
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  std::string key_line = file.substr(nl + 1);
  // One final newline is optional. Any newline still left after this would mean a third line,
  // which the next check rejects.
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  EXPECT_EQ(key_line.size(), 56u);  // base64 of "Ed", an 8-byte key id and a 32-byte key
  // The leading bytes 0x45 0x64 ("Ed") split into the six-bit values 17 and 22, which base64
  // writes as R and W. The third character already mixes in bits of the key id, so only two can be
  // fixed.
  EXPECT_TRUE(key_line.starts_with("RW"));
}

TEST(AppDescription, HoldsTheAssetTableItIsGiven) {
  static const AssetRecord record{"/index.html", {}};
  AssetTable table;
  table.path_map.records = std::span<const AssetRecord>(&record, 1);
  table.path_map.hash_key = 42;
  auto built = build_app_context(table);
  ASSERT_TRUE(built.ok()) << built.error();
  // Equal addresses show that the context still refers to the caller's records and did not copy
  // them. Whoever passes a table must keep its records alive as long as the context uses them.
  EXPECT_EQ(built->assets.path_map.records.data(), &record);
  EXPECT_EQ(built->assets.path_map.hash_key, 42u);
}

// --- the window icon ----------------------------------------------------------

struct Pixel {
  // Equality includes alpha, so a pure colour check has to set alpha to a known value first, as
  // the loop over the whole icon does.
  uint8_t r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// Rows are stored top to bottom, 32 pixels of four bytes each: pixel(16, 31) starts at (31 * 32 +
// 16) * 4 = 4032. There is no range check, so x and y must stay within 0 to 31; the last pixel
// ends at byte 4095.
Pixel pixel(int x, int y) {
  auto px = window_icon_rgba();
  auto at = static_cast<size_t>((y * 32 + x) * 4);
  return {px[at], px[at + 1], px[at + 2], px[at + 3]};
}

TEST(WindowIcon, IsAnOpaqueRoundedSquareWithSoftCorners) {
  const WindowIcon& icon = description().window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // The description must point at the same bytes that pixel() reads, or the checks below would
  // test a different picture.
  EXPECT_EQ(icon.rgba.data(), window_icon_rgba().data());

  const Pixel coral{0xFF, 0x6B, 0x4A, 0xFF};
  EXPECT_EQ(pixel(16, 16), coral);
  EXPECT_EQ(pixel(0, 16), coral);  // the straight edges reach the border
  EXPECT_EQ(pixel(16, 31), coral);
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(pixel(x, y).a, 0) << x << "," << y;
  }

  // Along the diagonal the curve fades in: 0 outside, partial on the curve, then opaque.
  int partial = 0;
  uint8_t previous = 0;
  // Half the diagonal is enough, because the symmetry checks below carry the result to the other
  // three corners. After the loop, previous holds the alpha of pixel(15, 15).
  for (int i = 0; i < 16; ++i) {
    uint8_t a = pixel(i, i).a;
    EXPECT_GE(a, previous) << i;
    previous = a;
    if (a > 0 && a < 255) ++partial;
  }
  // A hard jump from 0 to 255 would also never decrease, so at least one value in between is
  // required to prove the soft edge.
  EXPECT_GE(partial, 1);
  EXPECT_EQ(previous, 255);

  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      Pixel p = pixel(x, y);
      // Straight alpha: a partly covered pixel keeps the full colour.
      if (p.a > 0) {
        // Replacing alpha with 0xFF leaves only the colour to compare. Premultiplied data would
        // fail: at alpha 128 its red would be about 128, not 255.
        EXPECT_EQ((Pixel{p.r, p.g, p.b, 0xFF}), coral);
      }
      // The picture is symmetric about both axes and the diagonal.
      EXPECT_EQ(p, pixel(31 - x, y));
      EXPECT_EQ(p, pixel(x, 31 - y));
      EXPECT_EQ(p, pixel(y, x));
    }
  }
}

// --- the building thread --------------------------------------------------------

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  std::string name;
  bool on_other_thread = false;
  const pthread_t caller = pthread_self();
  // The body runs on the new thread and writes to these locals by reference. That works because
  // the call returns the context the body produces, so the writes are finished before the checks
  // read them.
  AppContext c = build_context_on_thread(AssetTable{}, [&](AssetTable assets) {
    on_other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    // Reads the attributes of the running thread, a glibc extension. If it fails, stack stays 0
    // and the lower bound below reports it; if it succeeds, attr has to be destroyed.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    // Linux limits a thread name to 15 characters and a terminating zero, so 16 bytes hold any
    // name.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return context_thread_body(std::move(assets));
  });
  EXPECT_TRUE(on_other_thread);
  EXPECT_GE(stack, kContextThreadStackBytes);
  // The reported size may exceed the requested one a little, but a thread left on a much larger
  // default stack fails here.
  EXPECT_LT(stack, kContextThreadStackBytes + 1024 * 1024);
  EXPECT_EQ(name, "context-build");
  EXPECT_EQ(c.description.windows.size(), 4u);
  EXPECT_EQ(c.permissions.allowed.size(), 103u);
}

TEST(ContextThread, DefaultBodyBuildsTheDescription) {
  AppContext c = build_context_on_thread(AssetTable{});
  EXPECT_EQ(c.description.product_name, "Tavrine");
}

TEST(ContextThreadDeathTest, FailedBuildExitsWith101) {
  // In this style the child starts the test binary afresh instead of continuing from a bare fork,
  // which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors make the pattern cover all of stderr, so this one line must be the only output.
  EXPECT_EXIT(build_context_on_thread(AssetTable{},
                                      [](AssetTable) -> Result<AppContext> {
                                        return make_error("bad endpoint: empty host");
                                      }),
              testing::ExitedWithCode(101),
              "^the application context failed during its creation: bad endpoint: empty host\n$");
}

TEST(ContextThreadDeathTest, ExceptionInBodyIsAFailedBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception has to be caught on the building thread: escaping from it would end the process
  // through std::terminate, not with exit code 101. Its what() text takes the place of the error
  // message.
  EXPECT_EXIT(build_context_on_thread(
                  AssetTable{},
                  [](AssetTable) -> Result<AppContext> { throw std::runtime_error("no luck"); }),
              testing::ExitedWithCode(101),
              "the application context failed during its creation: no luck\n");
}

}  // namespace
}  // namespace tavrine
