// The update facility against the loopback update server: manifests, downloads,
// signatures and the install swap on a real installation tree.
#include "update/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/folders.hpp"
#include "fakes/fake_shell.hpp"
#include "fixtures/time_scale.hpp"
#include "update_release.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using peers::kStableManifest;
using peers::read_bytes;
using peers::Release;
using peers::write_bytes;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file and folder below dir, as relative paths in name order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    paths.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A folder that even root cannot write: the immutable attribute, else a
// read-only bind mount of itself. Undone with the object.
class Unwritable {
 public:
  explicit Unwritable(const fs::path& dir) : dir_(dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) how_ = How::Immutable;
    }
    if (fd >= 0) ::close(fd);
    if (how_ == How::None && ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
        how_ = How::ReadOnlyMount;
      } else {
        ::umount2(dir.c_str(), MNT_DETACH);
      }
    }
  }
  ~Unwritable() {
    if (how_ == How::Immutable) {
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else if (how_ == How::ReadOnlyMount) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  bool ok() const { return how_ != How::None; }

 private:
  enum class How { None, Immutable, ReadOnlyMount };
  fs::path dir_;
  How how_ = How::None;
};

// A file system mounted on a folder for the object's life: a fresh tmpfs, or
// the folder bound onto itself (the same file system, but renames across the
// mount fail all the same).
class Mounted {
 public:
  Mounted(const fs::path& dir, bool tmpfs) : dir_(dir) {
    ok_ = tmpfs ? ::mount("tavrine-test", dir.c_str(), "tmpfs", 0, "size=1m") == 0
                : ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~Mounted() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// An ext4 file system of its own (an image on a loop device) mounted on a
// folder, which can be stopped as a power cut stops it: at once, without
// writing out what is not yet on the disk, its journal included.
class Ext4Volume {
 public:
  Ext4Volume(const fs::path& image, const fs::path& mountpoint)
      : image_(image), mountpoint_(mountpoint) {
    try {
      peers::run_tool({"truncate", "-s", "32M", image.string()});
      peers::run_tool({"mkfs.ext4", "-q", "-F", image.string()});
      mount();
      fs::remove(mountpoint / "lost+found");
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  ~Ext4Volume() {
    if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(image_, ec);  // a file system still detaching keeps its own
  }
  // Empty when it is mounted.
  const std::string& error() const { return error_; }

  // Everything written so far is on the disk.
  void flush() const {
    const int fd = ::open(mountpoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::syncfs(fd);
    ::close(fd);
  }
  // The power goes: nothing more reaches the disk.
  void cut() const {
    constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);  // EXT4_IOC_SHUTDOWN
    uint32_t flags = 2;                                            // EXT4_GOING_FLAGS_NOLOGFLUSH
    const int fd = ::open(mountpoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(::ioctl(fd, kShutdown, &flags), 0) << os_error_text(errno);
    ::close(fd);
  }
  // The power is back: what the disk holds, mounted again.
  void remount() {
    peers::run_tool({"umount", mountpoint_.string()});
    mounted_ = false;
    mount();
  }

 private:
  void mount() {
    peers::run_tool({"mount", "-t", "ext4", "-o", "loop", image_.string(), mountpoint_.string()});
    mounted_ = true;
  }
  fs::path image_, mountpoint_;
  bool mounted_ = false;
  std::string error_;
};

class Facility : public ::testing::Test {
 protected:
  // Tavrine installed into a prefix that other programs share, as ~/.local is.
  void SetUp() override {
    fs::create_directories(apps_);
    fs::create_directories(downloads_);
    peers::make_install_tree(root_, "0.1.39");
    write_bytes(root_ / "share" / "tavrine" / "old-only", "from 0.1.39");
    for (const auto& [path, bytes] : others_) write_bytes(root_ / path, bytes);
    listing_before_ = listing(root_);
  }

  UpdaterSettings settings(std::vector<std::string> platforms = {"linux-x86_64"}) const {
    UpdaterSettings s;
    s.pubkey = site_.key.pubkey_b64();
    s.current_version = "0.1.39";
    s.platforms = std::move(platforms);
    s.install_root = root_;
    s.download_parent = downloads_;
    s.ca_file = site_.server.ca_file();
    return s;
  }
  std::shared_ptr<UpdateFacility> facility(UpdaterSettings s) const {
    auto f = UpdateFacility::create(std::move(s));
    EXPECT_TRUE(f.ok()) << f.error();
    return f.ok() ? *f : nullptr;
  }
  Result<std::optional<FoundUpdate>> check(const UpdateFacility& f,
                                           const std::string& path = kStableManifest) {
    auto url = parse_url(site_.server.url(path));
    EXPECT_TRUE(url.ok());
    auto updater = f.new_updater(*url);
    EXPECT_TRUE(updater.ok()) << updater.error();
    return updater->check();
  }
  // Checks the stable manifest and expects an update.
  FoundUpdate found(const UpdateFacility& f) {
    auto r = check(f);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : FoundUpdate{};
  }

  // The other programs' files, byte for byte, and nothing left behind.
  void expect_others_untouched(const std::string& context) {
    for (const auto& [path, bytes] : others_) {
      EXPECT_TRUE(fs::exists(root_ / path)) << context << ": " << path;
      if (fs::exists(root_ / path)) {
        EXPECT_EQ(read_bytes(root_ / path), bytes) << context;
      }
    }
    EXPECT_EQ(names_in(apps_), std::vector<std::string>{".local"}) << context;
    EXPECT_EQ(names_in(root_ / "share"),
              (std::vector<std::string>{"applications", "other-app", "tavrine"}))
        << context;
    EXPECT_TRUE(names_in(downloads_).empty()) << context;
  }

  void expect_old_installation_whole(const std::string& context) {
    EXPECT_EQ(trimmed(read_bytes(root_ / "share" / "tavrine" / "VERSION")), "0.1.39") << context;
    EXPECT_EQ(read_bytes(root_ / "share" / "tavrine" / "old-only"), "from 0.1.39") << context;
    EXPECT_EQ(read_bytes(root_ / "bin" / "tavrine"), "#!/bin/sh\necho tavrine 0.1.39\n") << context;
    EXPECT_EQ(listing(root_), listing_before_) << context;
    expect_others_untouched(context);
  }

  testing::TempDir dir_;
  peers::ReleaseSite site_{dir_.path()};
  fs::path apps_ = dir_.path() / "home";
  fs::path root_ = apps_ / ".local";
  fs::path downloads_ = dir_.path() / "downloads";
  const std::vector<std::pair<std::string, std::string>> others_ = {
      {"bin/other-tool", "#!/bin/sh\necho other\n"},
      {"share/other-app/data.txt", "other data"},
      {"share/applications/other.desktop", "[Desktop Entry]\nName=Other\n"},
      {"notes.txt", "my notes"},
  };
  std::vector<std::string> listing_before_;

  std::string installed_here() const {
    return trimmed(read_bytes(root_ / "share" / "tavrine" / "VERSION"));
  }
};

TEST_F(Facility, CheckReportsOnlyNewerVersions) {
  const Release r = site_.release("0.2.0");
  struct Case {
    std::string announced;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"0.1.39", std::nullopt},
      {"0.1.38", std::nullopt},
      {"0.1.39+build.7", std::nullopt},
      {"0.1.39-rc.1", std::nullopt},
      {"0.1.40-beta.1", "0.1.40-beta.1"},
      {"0.2.0", "0.2.0"},
      {"v0.2.0", "0.2.0"},
      {"1.0.0", "1.0.0"},
  };
  auto f = facility(settings());
  for (const Case& c : cases) {
    site_.announce(kStableManifest, r, "Fixes", c.announced);
    auto out = check(*f);
    ASSERT_TRUE(out.ok()) << c.announced << ": " << out.error();
    ASSERT_EQ(out->has_value(), c.found.has_value()) << c.announced;
    if (c.found) {
      EXPECT_EQ((*out)->version, *c.found);
    }
  }

  site_.announce(kStableManifest, r, std::nullopt);
  auto got = found(*f);
  EXPECT_EQ(got.version, "0.2.0");
  EXPECT_EQ(got.notes, std::nullopt);
  EXPECT_EQ(got.pub_date, "2025-01-01T00:00:00Z");
  EXPECT_EQ(got.platform, "linux-x86_64");
  EXPECT_EQ(got.download_url, site_.server.url(r.package_path));
  EXPECT_EQ(got.signature, r.signature);

  // "No Content" means nothing newer.
  site_.server.serve(kStableManifest, {204, "", "application/json"});
  auto none = check(*f);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST_F(Facility, BadManifestsGetClearErrors) {
  const Release r = site_.release("0.2.0");
  const std::string entry = R"({"url": ")" + site_.server.url(r.package_path) +
                            R"(", "signature": ")" + r.signature + R"("})";
  struct Case {
    std::string name;
    std::string manifest;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      {"platform missing",
       R"({"version": "0.2.0", "platforms": {"windows-x86_64": )" + entry + "}}",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"no platforms", R"({"version": "0.2.0"})", "the update manifest lists no platforms"},
      {"empty platforms", R"({"version": "0.2.0", "platforms": {}})",
       "the update manifest lists no platforms"},
      {"not JSON", "<html>", "the update manifest is not valid JSON: "},
      // Too large for a double: the JSON library throws other than a parse error.
      {"number overflow", "1e999",
       "the update manifest is not valid JSON: [json.exception.out_of_range.406] number overflow "
       "parsing '1e999'"},
      {"number overflow in an extra member",
       R"({"version": "0.2.0", "size": 1e999, "platforms": {"linux-x86_64": )" + entry + "}}",
       "the update manifest is not valid JSON: "},
      {"not an object", "[1]", "the update manifest is not a JSON object"},
      {"no version", R"({"platforms": {}})", "the update manifest has no `version` text"},
      {"version not semantic", R"({"version": "latest"})",
       "the update manifest's version `latest` is not a semantic version: "},
      {"notes not text",
       R"({"version": "0.2.0", "notes": 3, "platforms": {"linux-x86_64": )" + entry + "}}",
       "the update manifest's `notes` is not text"},
      {"entry without url",
       R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"signature": "x"}}})",
       "the update manifest's entry for `linux-x86_64` has no `url` text"},
      {"plain http package",
       R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "http://127.0.0.1/p", "signature": ")" +
           r.signature + R"("}}})",
       "the update manifest's entry for `linux-x86_64` has a `url` that is not an https address: "
       "http://127.0.0.1/p"},
      {"signature garbage",
       R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://127.0.0.1/p", "signature": "abc"}}})",
       "the update manifest's entry for `linux-x86_64` has a `signature` that is not a minisign "
       "signature: "},
  };
  auto f = facility(settings());
  for (const Case& c : cases) {
    site_.server.serve_json(kStableManifest, c.manifest);
    auto out = check(*f);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(out.error().starts_with(c.error)) << c.name << ": " << out.error();
  }

  // An older manifest is not looked into further.
  site_.server.serve_json(kStableManifest, R"({"version": "0.1.0"})");
  EXPECT_TRUE(check(*f).ok());

  // Fallback keys: the first one present wins; none present names them all.
  auto fallbacks = facility(settings({"linux-x86_64-tar", "linux-x86_64"}));
  site_.announce(kStableManifest, r);
  EXPECT_EQ(found(*fallbacks).platform, "linux-x86_64");
  site_.announce(kStableManifest, r, "Fixes", std::nullopt, "darwin-aarch64");
  EXPECT_EQ(check(*fallbacks).error(),
            "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found "
            "in the response "
            "`platforms` object");

  site_.server.serve_json(kStableManifest, "{}", 500);
  EXPECT_EQ(check(*f).error(), "the update manifest request failed with status: 500");
  auto plain = parse_url("http://127.0.0.1/downloads/latest.json");
  EXPECT_EQ(f->new_updater(*plain).error(),
            "the update endpoint must use https: http://127.0.0.1/downloads/latest.json");
}

TEST_F(Facility, RefusedPackagesLeaveTheInstallationWhole) {
  const Release good = site_.release("0.2.0");
  const std::string package = read_bytes(site_.dir / "tavrine-0.2.0-linux-x86_64.tar.gz");

  std::string flipped = package;
  flipped[flipped.size() / 2] ^= 0x20;

  peers::SigningKey stranger = peers::make_signing_key(site_.dir, "stranger");
  const auto pkg_file = site_.dir / "tavrine-0.2.0-linux-x86_64.tar.gz";
  const std::string by_stranger = peers::base64(peers::sign_file(stranger, pkg_file));

  std::string sig_text =
      peers::sign_file(site_.key, pkg_file, "timestamp:1 file:tavrine-0.2.0.tar.gz");
  const auto tc = sig_text.find("\ntrusted comment: ") + 1;
  const auto tc_end = sig_text.find('\n', tc);
  const std::string swapped_comment = peers::base64(
      sig_text.substr(0, tc) + "trusted comment: timestamp:1 file:tavrine-9.9.9.tar.gz" +
      sig_text.substr(tc_end));

  // Properly signed packages that are wrong inside.
  const Release older = site_.release("0.1.38");
  const auto odd_tree = site_.dir / "odd";
  peers::make_install_tree(odd_tree, "0.2.0");
  fs::create_symlink("/etc/passwd", odd_tree / "bin" / "link");
  peers::run_tool(
      {"tar", "-C", odd_tree.string(), "-czf", (site_.dir / "odd.tar.gz").string(), "."});
  const auto no_version_tree = site_.dir / "noversion";
  peers::make_install_tree(no_version_tree, "0.2.0");
  fs::remove(no_version_tree / "share" / "tavrine" / "VERSION");
  peers::run_tool({"tar", "-C", no_version_tree.string(), "-czf",
                   (site_.dir / "noversion.tar.gz").string(), "."});
  write_bytes(site_.dir / "notar.bin", "this is not an archive at all");

  auto signed_release = [&](const std::string& file, const std::string& path) {
    site_.server.serve(path, {200, read_bytes(site_.dir / file), "application/gzip"});
    return Release{"0.2.0", path, peers::base64(peers::sign_file(site_.key, site_.dir / file))};
  };
  // A good tree with one more file, which an update has no business writing.
  auto with_extra = [&](const std::string& name, const std::string& extra) {
    const auto tree = site_.dir / name;
    peers::make_install_tree(tree, "0.2.0");
    write_bytes(tree / extra, "more");
    peers::run_tool(
        {"tar", "-C", tree.string(), "-czf", (site_.dir / (name + ".tar.gz")).string(), "."});
    return signed_release(name + ".tar.gz", "/packages/" + name + ".tar.gz");
  };
  const std::string only_own = ", but an update replaces only bin/tavrine and share/tavrine/";

  struct Case {
    std::string name;
    Release release;
    std::optional<peers::Scripted> served;  // replaces what the release path serves
    std::string error;                      // the start of it
  };
  const Case cases[] = {
      {"404", good, peers::Scripted{404, "no", "text/plain"},
       "Download request failed with status: 404"},
      {"500", good, peers::Scripted{500, "", "text/plain"},
       "Download request failed with status: 500"},
      {"flipped byte", good, peers::Scripted{200, flipped, "application/gzip"},
       "the update package was refused: signature verification failed: the file does not match its "
       "signature"},
      {"signed by another key", Release{"0.2.0", good.package_path, by_stranger}, std::nullopt,
       "the update package was refused: the signature was made with another key (key id "},
      {"trusted comment swapped", Release{"0.2.0", good.package_path, swapped_comment},
       std::nullopt,
       "the update package was refused: signature verification failed: the trusted comment is not "
       "authentic"},
      {"older package announced as newer", older, std::nullopt,
       "the update package holds version 0.1.38, but the manifest announced 0.2.0"},
      {"symlink inside", signed_release("odd.tar.gz", "/packages/odd.tar.gz"), std::nullopt,
       "the update package cannot be unpacked: the archive member ./bin/link is neither a file nor "
       "a folder"},
      {"no version file", signed_release("noversion.tar.gz", "/packages/noversion.tar.gz"),
       std::nullopt, "the update package has no share/tavrine/VERSION"},
      {"not an archive", signed_release("notar.bin", "/packages/notar.bin"), std::nullopt,
       "the update package cannot be unpacked: "},
      {"a desktop file", with_extra("desktop", "share/applications/tavrine.desktop"), std::nullopt,
       "the update package holds share/applications" + only_own},
      {"a second program", with_extra("helper", "bin/tavrine-helper"), std::nullopt,
       "the update package holds bin/tavrine-helper" + only_own},
      {"a file at the top", with_extra("top", "README"), std::nullopt,
       "the update package holds README" + only_own},
  };
  auto f = facility(settings());
  for (const Case& c : cases) {
    site_.server.serve(good.package_path, {200, package, "application/gzip"});
    if (c.served) site_.server.serve(c.release.package_path, *c.served);
    site_.announce(kStableManifest, c.release, "Fixes", "0.2.0");
    auto update = found(*f);
    auto r = f->download_and_install(update);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    expect_old_installation_whole(c.name);
  }
}

TEST_F(Facility, GoodPackagesAreSwappedIn) {
  struct Case {
    std::string version;
    std::string ext;
    bool legacy;
  };
  auto f = facility(settings());
  // Rising versions, each installed over a fresh 0.1.39 tree by the one facility.
  for (const Case& c : {Case{"0.2.0", ".tar.gz", false}, Case{"0.3.0", ".tar.xz", false},
                        Case{"0.4.0-beta.1", ".tar.gz", true}}) {
    SCOPED_TRACE(c.version + c.ext);
    fs::remove_all(root_);
    SetUp();
    const Release r = site_.release(c.version, c.ext, c.legacy);
    site_.announce(kStableManifest, r);
    auto update = found(*f);
    auto installed = f->download_and_install(update);
    ASSERT_TRUE(installed.ok()) << installed.error();

    EXPECT_EQ(trimmed(read_bytes(root_ / "share" / "tavrine" / "VERSION")), c.version);
    EXPECT_EQ(read_bytes(root_ / "bin" / "tavrine"), "#!/bin/sh\necho tavrine " + c.version + "\n");
    EXPECT_EQ(read_bytes(root_ / "share" / "tavrine" / "sounds" / "hold.wav"), "RIFF" + c.version);
    EXPECT_FALSE(fs::exists(root_ / "share" / "tavrine" / "old-only"));
    EXPECT_TRUE((fs::status(root_ / "bin" / "tavrine").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    // Only Tavrine's own entries changed in the shared prefix.
    std::vector<std::string> expected = listing_before_;
    std::erase(expected, "share/tavrine/old-only");
    EXPECT_EQ(listing(root_), expected);
    expect_others_untouched("after the install");

    // The facility now compares with what it installed: the same offer is no
    // update any more, and installing it again is refused.
    auto again = check(*f);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(f->download_and_install(update).error(),
              "the update " + c.version + " is not newer than the installed " + c.version);
  }
}

TEST_F(Facility, EndlessDownloadsAreCut) {
  const Release good = site_.release("0.2.0");
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(testing::scaled(1s));
  const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(testing::scaled(2s));
  // A limit that a case is not about is set far beyond what a busy machine
  // needs, so that only the case's own limit can strike.
  const auto never = std::chrono::seconds{600};
  struct Case {
    std::string name;
    size_t piece;
    std::chrono::milliseconds every;
    std::chrono::seconds window, deadline;
    std::string error;
  };
  const Case cases[] = {
      {"never done", 4096, 20ms, never, deadline,
       "the update download did not finish within " + std::to_string(deadline.count()) + " s"},
      {"more than a package can be", 1 << 20, 0ms, never, never,
       "the response from " + site_.server.url(good.package_path) + " is larger than " +
           std::to_string(64 << 20) + " bytes"},
      // Ten bytes at a time keep a one-byte-a-second limit happy for ever.
      {"too slow", 10, 100ms, window, never,
       "the update download is too slow: less than 1024 bytes a second over " +
           std::to_string(window.count()) + " s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.slow_download_window = c.window;
    s.download_timeout = c.deadline;
    auto f = facility(s);
    site_.server.trickle(good.package_path, std::string(c.piece, 'x'), c.every);
    site_.announce(kStableManifest, good);
    auto update = found(*f);
    EXPECT_EQ(f->download_and_install(update).error(), c.error);
    expect_old_installation_whole(c.name);
    if (c.name == cases[std::size(cases) - 1].name) {
      // Nothing is left held: a good download installs.
      site_.announce(kStableManifest, site_.release("0.2.0"));
      auto installed = f->download_and_install(found(*f));
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_EQ(installed_here(), "0.2.0");
    }
  }
}

TEST_F(Facility, UnwritableOrUnknownInstallationsAreRefusedBeforeDownloading) {
  const Release r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  auto f = facility(settings());
  auto update = found(*f);
  // Each folder that an update changes must be writable.
  for (const fs::path& dir : {root_ / "bin", root_ / "share", root_ / "share" / "tavrine"}) {
    SCOPED_TRACE(dir.string());
    Unwritable locked(dir);
    ASSERT_TRUE(locked.ok())
        << "no way to make a folder unwritable here: needs the immutable attribute "
           "(CAP_LINUX_IMMUTABLE) or a bind mount (CAP_SYS_ADMIN)";
    const std::string error = f->download_and_install(update).error();
    EXPECT_TRUE(
        error.starts_with("cannot install the update: " + dir.string() + " cannot be written: "))
        << error;
  }
  EXPECT_EQ(site_.server.hits(r.package_path), 0);
  expect_old_installation_whole("unwritable");

  // Layouts that renames cannot replace safely.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  peers::make_install_tree(elsewhere, "0.1.39");
  struct Layout {
    std::string name;
    fs::path link, target;  // link is made a symbolic link to target
    std::string error;
  };
  const Layout layouts[] = {
      {"program linked", root_ / "bin" / "tavrine", elsewhere / "bin" / "tavrine",
       (root_ / "bin" / "tavrine").string() + " is not a plain file"},
      {"own folder linked", root_ / "share" / "tavrine", elsewhere / "share" / "tavrine",
       (root_ / "share" / "tavrine").string() + " is not a plain folder"},
  };
  for (const Layout& l : layouts) {
    const fs::path kept = dir_.path() / "kept";
    fs::rename(l.link, kept);
    fs::create_symlink(l.target, l.link);
    EXPECT_EQ(f->download_and_install(update).error(), "cannot install the update: " + l.error)
        << l.name;
    fs::remove(l.link);
    fs::rename(kept, l.link);
  }
  {
    // bin/ on a file system of its own.
    const std::string program = read_bytes(root_ / "bin" / "tavrine");
    Mounted tmpfs(root_ / "bin", true);
    ASSERT_TRUE(tmpfs.ok()) << "mounting a tmpfs needs CAP_SYS_ADMIN";
    write_bytes(root_ / "bin" / "tavrine", program);
    EXPECT_EQ(f->download_and_install(update).error(),
              "cannot install the update: " + (root_ / "bin").string() + " and " +
                  (root_ / "share").string() +
                  " lie on different file systems, so the update cannot be moved in by renames");
  }
  EXPECT_EQ(site_.server.hits(r.package_path), 0);
  expect_old_installation_whole("layouts");

  auto no_root = settings();
  no_root.install_root.reset();
  EXPECT_EQ(facility(no_root)->download_and_install(update).error(),
            "cannot install the update: this copy of Tavrine was not installed from a package");
  auto not_installed = settings();
  not_installed.install_root = dir_.path() / "nothing";
  EXPECT_EQ(facility(not_installed)->download_and_install(update).error(),
            "cannot install the update: " + (dir_.path() / "nothing").string() +
                " is not an installed copy of Tavrine");
  EXPECT_EQ(site_.server.hits(r.package_path), 0);

  // The prefix's parent is not written at all, as /usr is not for /usr/local.
  {
    Unwritable locked(apps_);
    ASSERT_TRUE(locked.ok());
    auto installed = f->download_and_install(update);
    ASSERT_TRUE(installed.ok()) << installed.error();
  }
  EXPECT_EQ(installed_here(), "0.2.0");
  expect_others_untouched("parent unwritable");
}

TEST_F(Facility, AFailedRenamePutsBackWhatWasReplaced) {
  // bin/ bound onto itself: the same file system, yet a rename into it from
  // share/ fails, after share/tavrine has been replaced.
  const Release r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  auto f = facility(settings());
  auto update = found(*f);
  {
    Mounted bound(root_ / "bin", false);
    ASSERT_TRUE(bound.ok()) << "a bind mount needs CAP_SYS_ADMIN";
    auto out = f->download_and_install(update);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "cannot install the update: " + (root_ / "bin" / "tavrine").string() +
                               " cannot be replaced: " + os_error_text(EXDEV));
    EXPECT_EQ(site_.server.hits(r.package_path), 1);
    expect_old_installation_whole("bin bound");
  }
  // And it stays installable once the obstacle is gone.
  ASSERT_TRUE(f->download_and_install(update).ok());
  EXPECT_EQ(installed_here(), "0.2.0");
}

TEST_F(Facility, AnOldEntryThatCannotBePutBackIsKeptForTheStartUpsRepair) {
  // The program cannot be replaced (bin/ bound onto itself), and once the old
  // share/tavrine is set aside, the new one in its place is bound too: the
  // old one cannot go back. The staging folder holds its only copy.
  const Release r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  auto s = settings();
  std::unique_ptr<Mounted> share_bound;
  s.on_install_step = [&](std::string_view what, const fs::path& p) {
    if (what == "rename" && p.filename() == "tavrine" && p.parent_path().filename() == "share" &&
        p.parent_path().parent_path().filename() == "old" && !share_bound) {
      share_bound = std::make_unique<Mounted>(root_ / "share" / "tavrine", false);
    }
  };
  auto f = facility(s);
  auto update = found(*f);
  {
    Mounted bin_bound(root_ / "bin", false);
    ASSERT_TRUE(bin_bound.ok()) << "a bind mount needs CAP_SYS_ADMIN";
    auto out = f->download_and_install(update);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().find(" cannot be put back"), std::string::npos) << out.error();
    ASSERT_TRUE(share_bound && share_bound->ok());
    share_bound.reset();
  }
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(root_ / "share")) {
    if (e.path().filename().string().starts_with(".tavrine-update-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(trimmed(read_bytes(kept[0] / "old" / "share" / "tavrine" / "VERSION")), "0.1.39");
  EXPECT_EQ(installed_here(), "0.2.0");  // the new folder beside the old program

  // The next start-up of the old program puts its own folder back.
  repair_interrupted_install(root_, "0.1.39");
  remove_update_leftovers(root_, downloads_);
  expect_old_installation_whole("after the repair");
}

TEST_F(Facility, SwapPutsTheNewTreeInPlaceOrUndoesItself) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    const fs::path stage = dir_.path() / (exchange ? "stage-x" : "stage-r");
    peers::make_install_tree(stage / "new", "0.2.0");
    ASSERT_TRUE(swap_installation(stage / "new", root_, stage / "old", exchange).ok());
    EXPECT_EQ(trimmed(read_bytes(root_ / "share" / "tavrine" / "VERSION")), "0.2.0");
    EXPECT_EQ(trimmed(read_bytes(stage / "old" / "share" / "tavrine" / "VERSION")), "0.1.39");
    // Put the old one back for the next round.
    ASSERT_TRUE(swap_installation(stage / "old", root_, stage / "gone", exchange).ok());

    // A new tree that cannot be moved in leaves the old one where it was.
    auto r = swap_installation(stage / "missing", root_, stage / "aside", exchange);
    EXPECT_FALSE(r.ok());
    expect_old_installation_whole("failed swap");

    // One without a program: its share/tavrine, already moved in, goes back out.
    peers::make_install_tree(stage / "half", "0.2.0");
    fs::remove(stage / "half" / "bin" / "tavrine");
    auto half = swap_installation(stage / "half", root_, stage / "half-old", exchange);
    EXPECT_FALSE(half.ok());
    EXPECT_TRUE(half.error().text.find((root_ / "bin" / "tavrine").string()) != std::string::npos)
        << half.error().text;
    EXPECT_FALSE(half.error().old_entry_stranded);
    expect_old_installation_whole("half a tree");
    EXPECT_EQ(trimmed(read_bytes(stage / "half" / "share" / "tavrine" / "VERSION")), "0.2.0");
  }
}

// What an install tells its hook, in order.
struct Step {
  std::string what;
  fs::path path;
};

TEST_F(Facility, AnInstallFlushesTheNewTreeBeforeItsRenamesAndLetsTheOldGoLast) {
  const Release r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  auto s = settings();
  std::vector<Step> steps;
  s.on_install_step = [&](std::string_view what, const fs::path& p) {
    steps.push_back({std::string(what), p});
  };
  auto f = facility(s);
  auto installed = f->download_and_install(found(*f));
  ASSERT_TRUE(installed.ok()) << installed.error();

  auto index_of = [&](const std::string& what, const fs::path& p) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].what == what && steps[i].path == p) return static_cast<ptrdiff_t>(i);
    }
    return ptrdiff_t{-1};
  };
  ptrdiff_t first_rename = -1, last_rename = -1;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].what != "rename") continue;
    if (first_rename < 0) first_rename = static_cast<ptrdiff_t>(i);
    last_rename = static_cast<ptrdiff_t>(i);
  }
  ASSERT_GE(first_rename, 0);
  ASSERT_FALSE(steps.empty());
  ASSERT_EQ(steps.back().what, "remove");
  const fs::path staging = steps.back().path;
  EXPECT_EQ(staging.parent_path(), root_ / "share");

  // Every unpacked file and folder, the staging folder and the share/ that
  // holds it are flushed before anything is renamed.
  const fs::path new_tree = staging / "new";
  std::vector<fs::path> before = {new_tree, staging, root_ / "share"};
  for (const char* rel : {"bin", "bin/tavrine", "share", "share/tavrine", "share/tavrine/VERSION",
                          "share/tavrine/sounds", "share/tavrine/sounds/hold.wav"}) {
    before.push_back(new_tree / rel);
  }
  for (const fs::path& p : before) {
    const auto at = index_of("sync", p);
    EXPECT_GE(at, 0) << p;
    EXPECT_LT(at, first_rename) << p;
  }
  // The folders that hold the renamed entries are flushed after the renames,
  // and the old tree goes only after that.
  for (const fs::path& dir : {root_ / "bin", root_ / "share"}) {
    ptrdiff_t last_sync = -1;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].what == "sync" && steps[i].path == dir) last_sync = static_cast<ptrdiff_t>(i);
    }
    EXPECT_GT(last_sync, last_rename) << dir;
  }
  EXPECT_FALSE(fs::exists(staging));
}

// Drops folders that look like ours into an installation's share/ and a
// download folder, as interrupted installs leave them.
TEST_F(Facility, WhatInterruptedInstallsLeftGoesAtTheNextInstall) {
  const Release r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  // The staging folder is made only once the package is verified: while it is
  // being downloaded there is none.
  std::vector<std::string> share_while_downloading;
  const std::string package = read_bytes(site_.dir / "tavrine-0.2.0-linux-x86_64.tar.gz");
  site_.server.handle(r.package_path, [&](const httplib::Request&, httplib::Response& res) {
    share_while_downloading = names_in(root_ / "share");
    res.set_content(package, "application/gzip");
  });

  const fs::path share = root_ / "share";
  const std::vector<fs::path> ours = {share / ".tavrine-update-Ab12Cd",
                                      downloads_ / "tavrine-update-Xy34Zw"};
  for (const fs::path& p : ours) {
    peers::make_install_tree(p / "new", "0.1.50");
    write_bytes(p / "package", "half a download");
  }
  // Not ours: another name, another owner, or held by an install running now.
  const fs::path other_name = share / ".other-update-1";
  const fs::path other_owner = share / ".tavrine-update-Other1";
  const fs::path held = downloads_ / "tavrine-update-Held01";
  for (const fs::path& p : {other_name, other_owner, held}) fs::create_directories(p / "x");
  ASSERT_EQ(::chown(other_owner.c_str(), 12345, 12345), 0);
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  auto f = facility(settings());
  auto installed = f->download_and_install(found(*f));
  ::close(lock);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(share_while_downloading,
            (std::vector<std::string>{".other-update-1", ".tavrine-update-Other1", "applications",
                                      "other-app", "tavrine"}));
  for (const fs::path& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : {other_name, other_owner, held}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(installed_here(), "0.2.0");
}

// A kill at any step of the swap: the program is always in place, and the
// start-up mends the rest from the staging folder, to one whole version.
TEST_F(Facility, AKillMidSwapLeavesAProgramAndTheStartUpMendsTheRest) {
  struct Killed {};
  const std::string old_program = read_bytes(root_ / "bin" / "tavrine");
  for (bool exchange : {false, true}) {
    for (int kill_at = 0;; ++kill_at) {
      SCOPED_TRACE(std::string(exchange ? "exchange" : "renames") + ", killed after step " +
                   std::to_string(kill_at));
      fs::remove_all(root_);
      SetUp();
      const fs::path staging = root_ / "share" / ".tavrine-update-Kill01";
      peers::make_install_tree(staging / "new", "0.2.0");
      int step = 0;
      bool program_missing = false;
      auto hook = [&](std::string_view, const fs::path&) {
        std::error_code ec;
        if (fs::symlink_status(root_ / "bin" / "tavrine", ec).type() != fs::file_type::regular ||
            fs::file_size(root_ / "bin" / "tavrine", ec) == 0) {
          program_missing = true;
        }
        if (step++ == kill_at) throw Killed{};
      };
      bool killed = false;
      try {
        auto swapped = swap_installation(staging / "new", root_, staging / "old", exchange, hook);
        ASSERT_TRUE(swapped.ok()) << swapped.error().text;
      } catch (const Killed&) {
        killed = true;
      }
      EXPECT_FALSE(program_missing);

      // The start-up of whichever program is now at bin/tavrine.
      const std::string program = read_bytes(root_ / "bin" / "tavrine");
      const std::string running = program == old_program ? "0.1.39" : "0.2.0";
      ASSERT_EQ(program, "#!/bin/sh\necho tavrine " + running + "\n");
      repair_interrupted_install(root_, running);
      EXPECT_EQ(installation_root_of(root_ / "bin" / "tavrine"), root_);
      EXPECT_EQ(installed_here(), running);
      EXPECT_EQ(read_bytes(root_ / "share" / "tavrine" / "sounds" / "hold.wav"), "RIFF" + running);
      EXPECT_EQ(fs::exists(root_ / "share" / "tavrine" / "old-only"), running == "0.1.39");
      remove_update_leftovers(root_, downloads_);
      expect_others_untouched("after the start-up");
      if (!killed) break;
    }
  }
}

// A power cut at any step of an install, or just after it: once the power is
// back and the program has started, the installation is whole, all old or all
// new. On a real ext4 file system, stopped without flushing.
TEST_F(Facility, APowerCutLeavesOneWholeVersion) {
  const Release r = site_.release("0.2.0");
  site_.announce(kStableManifest, r);
  const std::string old_program = read_bytes(root_ / "bin" / "tavrine");
  // -1: the cut comes after the install has returned.
  for (int cut_at = -1;; ++cut_at) {
    SCOPED_TRACE("cut after step " + std::to_string(cut_at));
    fs::remove_all(apps_);
    fs::create_directories(apps_);
    // An image of its own each round: the last round's file system, detached
    // lazily, may still be writing into its image while this one is made.
    Ext4Volume volume(dir_.path() / ("volume-" + std::to_string(cut_at + 1) + ".img"), apps_);
    ASSERT_EQ(volume.error(), "") << "needs a loop device and mount (CAP_SYS_ADMIN)";
    SetUp();
    volume.flush();

    auto s = settings();
    int step = 0;
    bool cut = false;
    s.on_install_step = [&](std::string_view, const fs::path&) {
      if (step++ == cut_at) {
        volume.cut();
        cut = true;
      }
    };
    auto f = facility(s);
    auto installed = f->download_and_install(found(*f));
    if (cut_at < 0) {
      ASSERT_TRUE(installed.ok()) << installed.error();
      volume.cut();
      cut = true;
    }
    volume.remount();

    // The start-up of whichever program the disk now holds.
    const std::string program = read_bytes(root_ / "bin" / "tavrine");
    const std::string running = program == old_program ? "0.1.39" : "0.2.0";
    ASSERT_EQ(program, "#!/bin/sh\necho tavrine " + running + "\n");
    repair_interrupted_install(root_, running);
    EXPECT_EQ(installed_here(), running);
    EXPECT_EQ(read_bytes(root_ / "share" / "tavrine" / "sounds" / "hold.wav"), "RIFF" + running);
    EXPECT_EQ(fs::exists(root_ / "share" / "tavrine" / "old-only"), running == "0.1.39");
    remove_update_leftovers(root_, downloads_);
    expect_others_untouched("after the cut");
    if (cut_at < 0) {
      EXPECT_EQ(running, "0.2.0");
    }
    if (!cut) break;
  }
}

TEST(UpdaterSetup, TheKeyComesOnlyFromTheDescriptionsSettings) {
  testing::TempDir dir;
  const auto key = peers::make_signing_key(dir.path(), "k");
  auto made =
      make_update_facility(nlohmann::json{{"endpoints", {"https://x/downloads/latest.json"}},
                                          {"pubkey", key.pubkey_b64()}},
                           "0.1.39");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ((*made)->settings().pubkey, key.pubkey_b64());
  EXPECT_FALSE((*made)->settings().ca_file.has_value());
  EXPECT_EQ((*made)->settings().platforms, std::vector<std::string>{"linux-x86_64"});
  // The test executable is no installed copy.
  EXPECT_FALSE((*made)->settings().install_root.has_value());

  EXPECT_EQ(make_update_facility(nlohmann::json::object(), "0.1.39").error(),
            "the updater settings have no public key");
  EXPECT_TRUE(make_update_facility(nlohmann::json{{"pubkey", "bm9wZQ=="}}, "0.1.39")
                  .error()
                  .starts_with("the update public key is not usable: "));

  // <root>/bin/tavrine with a version file beside it.
  peers::make_install_tree(dir.path() / "opt" / "tavrine", "0.1.39");
  EXPECT_EQ(installation_root_of(dir.path() / "opt" / "tavrine" / "bin" / "tavrine"),
            dir.path() / "opt" / "tavrine");
  EXPECT_EQ(installation_root_of(dir.path() / "opt" / "tavrine" / "tavrine"), std::nullopt);
  EXPECT_EQ(installation_root_of(dir.path() / "bin" / "tavrine"), std::nullopt);
  // An update replaces bin/tavrine, which a program by another name is not.
  EXPECT_EQ(installation_root_of(dir.path() / "opt" / "tavrine" / "bin" / "tavrine-dev"),
            std::nullopt);
}

}  // namespace
}  // namespace tavrine
