#include "update/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/ascii.hpp"
#include "base/folders.hpp"
#include "net/http.hpp"
#include "update/minisign.hpp"

namespace tavrine {

namespace fs = std::filesystem;

struct UpdateFacility::State {
  UpdaterSettings settings;
  MinisignPublicKey key;
  http::Client client;
  // One install at a time: two would swap each other's trees.
  mutable std::mutex install_mu;

  // The installed version: the running one until an install succeeds, so that
  // a later check does not offer the same version again.
  SemVer installed() const {
    std::lock_guard lock(version_mu);
    return current;
  }
  void set_installed(SemVer v) const {
    std::lock_guard lock(version_mu);
    current = std::move(v);
  }
  mutable std::mutex version_mu;
  mutable SemVer current;
};

namespace {

// Both requests go to the update server over HTTPS only, following redirects,
// with the settings' connect limit.
http::Request update_server_request(std::string url, const char* accept,
                                    const UpdaterSettings& settings) {
  http::Request req;
  req.url = std::move(url);
  req.https_only = true;
  req.follow_redirects = true;
  req.connect_timeout = settings.connect_timeout;
  req.headers.push_back({"Accept", accept});
  return req;
}

// What a package holds and an update replaces, relative to the prefix: the
// program and its own folder. Whatever else the prefix holds (other programs'
// files in ~/.local or /usr/local) is never touched.
constexpr std::string_view kVersionFile = "share/tavrine/VERSION";
constexpr std::string_view kProgramFile = "bin/tavrine";
constexpr std::string_view kShareFolder = "share/tavrine";
// In the order they are replaced: the program last.
constexpr std::string_view kOwnEntries[] = {kShareFolder, kProgramFile};
// Our folders: the staging folder in the installation's share/ (the new tree
// and the old one set aside) and the download folder.
constexpr const char* kStagingPrefix = ".tavrine-update-";
constexpr const char* kDownloadPrefix = "tavrine-update-";

// Rust-style debug list, as the fallback text shows it: ["a", "b"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += '"' + items[i] + '"';
  }
  return s + "]";
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return make_error(std::string("the update manifest's `") + key + "` is not text");
  return std::optional<std::string>(it->get<std::string>());
}

// Removes a folder tree when it goes out of scope, unless released. While it
// lives it holds a lock on the folder, so that the start-up or the install of
// another process does not take it for a leftover.
class TreeGuard {
 public:
  explicit TreeGuard(fs::path p) : path_(std::move(p)) {
    lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX | LOCK_NB);
  }
  ~TreeGuard() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  const fs::path& path() const { return path_; }
  // Kept: it holds what could not be put back.
  void release() { path_.clear(); }

 private:
  fs::path path_;
  int lock_ = -1;
};

// mkdtemp: a fresh folder only we can enter (0700).
Result<fs::path> make_private_dir(const fs::path& parent, const std::string& prefix) {
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return make_error(os_error_text(errno));
  return fs::path(tmpl);
}

Result<std::string> read_small_file(const fs::path& p, size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return make_error("cannot read " + p.string());
  std::string s(limit + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  if (s.size() > limit) return make_error(p.string() + " is too large");
  return s;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// fsync of one file or folder, reported to the hook.
Result<void> sync_path(const fs::path& p, bool folder, const InstallStepHook& hook) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return make_error(p.string() + " cannot be flushed: " + os_error_text(errno));
  const int r = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; their renames are as durable as they get.
  if (r != 0 && !(folder && (err == EINVAL || err == ENOTSUP))) {
    return make_error(p.string() + " cannot be flushed: " + os_error_text(err));
  }
  if (hook) hook("sync", p);
  return {};
}

// Every file and folder of a tree, each folder after what it holds.
Result<void> sync_tree(const fs::path& dir, const InstallStepHook& hook) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e.path());
  if (ec) return make_error(dir.string() + " cannot be read: " + ec.message());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    const bool folder = fs::symlink_status(p, ec).type() == fs::file_type::directory;
    auto ok = folder ? sync_tree(p, hook) : sync_path(p, false, hook);
    if (!ok) return ok;
  }
  return sync_path(dir, true, hook);
}

// A folder of ours (by name, owned by us) that no running install holds.
bool is_abandoned(const fs::path& p, const char* prefix) {
  if (!p.filename().string().starts_with(prefix)) return false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool in_use = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return !in_use;
}

std::vector<fs::path> abandoned_in(const fs::path& parent, const char* prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    if (is_abandoned(e.path(), prefix)) found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The trimmed text of a share/tavrine folder's VERSION file, or nothing.
std::optional<std::string> version_in(const fs::path& share_folder) {
  auto text = read_small_file(share_folder / "VERSION", 256);
  if (!text) return std::nullopt;
  return std::string(trim_blanks(*text));
}

// "30 min", "60 s".
std::string duration_text(std::chrono::seconds d) {
  if (d.count() >= 60 && d.count() % 60 == 0) return std::to_string(d.count() / 60) + " min";
  return std::to_string(d.count()) + " s";
}

// Downloads into dir/package; the file is created 0600 and must be new.
Result<fs::path> download_package(const UpdateFacility::State& st, const FoundUpdate& update,
                                  const fs::path& dir) {
  const fs::path file = dir / "package";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("cannot store the downloaded update: " + os_error_text(errno));

  http::Request req =
      update_server_request(update.download_url, "application/octet-stream", st.settings);
  req.timeout = st.settings.download_timeout;
  req.stall_timeout = st.settings.slow_download_window;
  req.min_rate = st.settings.min_download_rate;
  req.max_body_bytes = st.settings.max_package_bytes;

  int bad_status = 0;
  int write_errno = 0;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (head.status != 200) {
      bad_status = head.status;
      return false;
    }
    return true;
  };
  uint64_t received = 0;
  handlers.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    if (!write_all(fd, chunk)) {
      write_errno = errno;
      return false;
    }
    return true;
  };
  auto result = st.client.stream(req, handlers);
  const bool closed = ::close(fd) == 0;
  if (bad_status != 0)
    return make_error("Download request failed with status: " + std::to_string(bad_status));
  if (write_errno != 0)
    return make_error("cannot store the downloaded update: " + os_error_text(write_errno));
  if (!result && result.error().kind == http::RequestError::Kind::TooSlow) {
    return make_error("the update download is too slow: less than " +
                      std::to_string(st.settings.min_download_rate) + " bytes a second over " +
                      duration_text(st.settings.slow_download_window));
  }
  if (!result && is_timeout_error(result.error()) && received > 0) {
    return make_error("the update download did not finish within " +
                      duration_text(st.settings.download_timeout));
  }
  if (!result) return make_error(http::request_error_text(result.error()));
  if (!closed) return make_error("cannot store the downloaded update: " + os_error_text(errno));
  return file;
}

// The first member of the package, in name order, that is neither bin/tavrine
// nor share/tavrine/ nor a folder on the way to them; nothing when there is none.
std::optional<std::string> foreign_member(const fs::path& tree) {
  struct Level {
    std::string_view folder;
    std::vector<std::string_view> allowed;
  };
  const Level levels[] = {{"", {"bin", "share"}}, {"bin", {"tavrine"}}, {"share", {"tavrine"}}};
  for (const Level& level : levels) {
    std::error_code ec;
    const fs::path dir = tree / level.folder;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (std::find(level.allowed.begin(), level.allowed.end(), name) == level.allowed.end()) {
        return level.folder.empty() ? name : std::string(level.folder) + "/" + name;
      }
    }
  }
  return std::nullopt;
}

Result<void> check_unpacked_tree(const fs::path& tree, const std::string& announced) {
  std::error_code ec;
  if (auto foreign = foreign_member(tree)) {
    return make_error("the update package holds " + *foreign +
                      ", but an update replaces only bin/tavrine and share/tavrine/");
  }
  if (!fs::is_regular_file(tree / kProgramFile, ec)) {
    return make_error("the update package has no " + std::string(kProgramFile));
  }
  if (!fs::is_regular_file(tree / kVersionFile, ec)) {
    return make_error("the update package has no " + std::string(kVersionFile));
  }
  auto text = read_small_file(tree / kVersionFile, 256);
  if (!text) return make_error("the update package's version file cannot be read: " + text.error());
  const std::string held(trim_blanks(*text));
  if (held != announced) {
    return make_error("the update package holds version " + held + ", but the manifest announced " +
                      announced);
  }
  return {};
}

// The installation can have its own entries replaced by renames, and only
// them: both are there as plain entries (a link would be replaced, not what it
// points to), the folders that change can be written, and all of it lies on one
// file system, as the staging folder in share/ does.
Result<void> check_installation(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_regular_file(root / kVersionFile, ec)) {
    return make_error(root.string() + " is not an installed copy of Tavrine");
  }
  if (fs::symlink_status(root / kProgramFile, ec).type() != fs::file_type::regular) {
    return make_error((root / kProgramFile).string() + " is not a plain file");
  }
  if (fs::symlink_status(root / kShareFolder, ec).type() != fs::file_type::directory) {
    return make_error((root / kShareFolder).string() + " is not a plain folder");
  }
  // A folder that moves rewrites its "..", so share/tavrine itself is written too.
  std::optional<dev_t> device;
  for (const fs::path& dir : {root / "bin", root / "share", root / kShareFolder}) {
    if (::access(dir.c_str(), W_OK) != 0) {
      return make_error(dir.string() + " cannot be written: " + os_error_text(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return make_error(dir.string() + ": " + os_error_text(errno));
    if (device && st.st_dev != *device) {
      return make_error((root / "bin").string() + " and " + dir.string() +
                        " lie on different file systems, so the update cannot be moved in by "
                        "renames");
    }
    device = st.st_dev;
  }
  return {};
}

}  // namespace

// --- manifest ----------------------------------------------------------------

Result<std::optional<FoundUpdate>> read_manifest(std::string_view json_text, const SemVer& current,
                                                 const std::vector<std::string>& platforms) {
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    // Not only parse errors: a number too large for a double anywhere in the
    // text is an out_of_range.
    return make_error(std::string("the update manifest is not valid JSON: ") + e.what());
  }
  if (!manifest.is_object()) return make_error("the update manifest is not a JSON object");

  auto vit = manifest.find("version");
  if (vit == manifest.end() || !vit->is_string())
    return make_error("the update manifest has no `version` text");
  std::string version_text = vit->get<std::string>();
  // A leading "v" is common in release tags.
  std::string_view bare = version_text;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto version = parse_semver(bare);
  if (!version) {
    return make_error("the update manifest's version `" + version_text +
                      "` is not a semantic version: " + version.error());
  }
  if (!(*version > current)) return std::optional<FoundUpdate>{};

  FoundUpdate found;
  found.version = std::string(bare);
  auto notes = optional_text(manifest, "notes");
  if (!notes) return make_error(notes.error());
  found.notes = *notes;
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return make_error(pub_date.error());
  found.pub_date = *pub_date;

  auto pit = manifest.find("platforms");
  if (pit == manifest.end() || !pit->is_object() || pit->empty()) {
    return make_error("the update manifest lists no platforms");
  }
  const nlohmann::json* entry = nullptr;
  for (const auto& key : platforms) {
    if (auto e = pit->find(key); e != pit->end()) {
      entry = &*e;
      found.platform = key;
      break;
    }
  }
  if (!entry) {
    if (platforms.size() == 1) {
      return make_error("the platform `" + platforms.front() +
                        "` was not found in the response `platforms` object");
    }
    return make_error("None of the fallback platforms `" + quoted_list(platforms) +
                      "` were found in the response `platforms` object");
  }
  const std::string where = "the update manifest's entry for `" + found.platform + "`";
  if (!entry->is_object()) return make_error(where + " is not an object");
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return make_error(where + " has no `url` text");
  auto sig = entry->find("signature");
  if (sig == entry->end() || !sig->is_string())
    return make_error(where + " has no `signature` text");
  found.download_url = url->get<std::string>();
  auto parsed = parse_url(found.download_url);
  if (!parsed || parsed->scheme != "https") {
    return make_error(where + " has a `url` that is not an https address: " +
                      http::redacted_url(found.download_url));
  }
  found.signature = sig->get<std::string>();
  if (auto s = decode_minisign_signature(found.signature); !s) {
    return make_error(where + " has a `signature` that is not a minisign signature: " + s.error());
  }
  found.manifest = std::move(manifest);
  return std::optional<FoundUpdate>(std::move(found));
}

// --- facility ----------------------------------------------------------------

Result<std::shared_ptr<UpdateFacility>> UpdateFacility::create(UpdaterSettings settings) {
  auto key = decode_minisign_public_key(settings.pubkey);
  if (!key) return make_error("the update public key is not usable: " + key.error());
  auto current = parse_semver(settings.current_version);
  if (!current)
    return make_error("the running version is not a semantic version: " + current.error());
  if (settings.platforms.empty()) return make_error("the updater has no platform to look for");
  if (settings.download_parent.empty()) settings.download_parent = temp_dir();
  http::Client::Options client_options;
  client_options.ca_file = settings.ca_file;
  client_options.user_agent = "tavrine/" + settings.current_version;
  auto state = std::make_shared<State>();
  state->settings = std::move(settings);
  state->key = *key;
  state->current = std::move(current).value();
  state->client = http::Client(std::move(client_options));
  return std::shared_ptr<UpdateFacility>(new UpdateFacility(std::move(state)));
}

const UpdaterSettings& UpdateFacility::settings() const { return state_->settings; }

Result<Updater> UpdateFacility::new_updater(const Url& endpoint) const {
  if (endpoint.scheme != "https") {
    return make_error("the update endpoint must use https: " + http::redacted_url(endpoint.str()));
  }
  return Updater(state_, endpoint.str());
}

Result<std::optional<FoundUpdate>> Updater::check() const {
  const auto& st = *state_;
  http::Request req = update_server_request(endpoint_, "application/json", st.settings);
  req.timeout = st.settings.manifest_timeout;
  req.max_body_bytes = st.settings.max_manifest_bytes;
  auto response = st.client.send(req);
  if (!response) return make_error(http::request_error_text(response.error()));
  // "No Content" is how some update servers say there is nothing newer.
  if (response->status() == 204) return std::optional<FoundUpdate>{};
  if (response->status() != 200) {
    return make_error("the update manifest request failed with status: " +
                      std::to_string(response->status()));
  }
  return read_manifest(response->body, st.installed(), st.settings.platforms);
}

Result<void> UpdateFacility::download_and_install(const FoundUpdate& update) const {
  const auto& st = *state_;
  std::lock_guard lock(st.install_mu);

  auto version = parse_semver(update.version);
  if (!version)
    return make_error("the update's version `" + update.version + "` is not a semantic version");
  const SemVer installed = st.installed();
  if (!(*version > installed)) {
    return make_error("the update " + update.version + " is not newer than the installed " +
                      installed.str());
  }
  auto sig = decode_minisign_signature(update.signature);
  if (!sig) return make_error("the update's signature is not a minisign signature: " + sig.error());

  if (!st.settings.install_root) {
    return make_error(
        "cannot install the update: this copy of Tavrine was not installed from a package");
  }
  const fs::path root = *st.settings.install_root;
  // Before anything is fetched: the renames must be possible.
  if (auto ok = check_installation(root); !ok) {
    return make_error("cannot install the update: " + ok.error());
  }
  const fs::path share = root / "share";
  // What interrupted installs (a quit, a kill) left behind goes before we add ours.
  remove_update_leftovers(root, st.settings.download_parent);

  auto download_dir = make_private_dir(st.settings.download_parent, kDownloadPrefix);
  if (!download_dir) {
    return make_error("cannot store the downloaded update: " +
                      st.settings.download_parent.string() + ": " + download_dir.error());
  }
  TreeGuard download(*download_dir);
  auto package = download_package(st, update, download.path());
  if (!package) return make_error(package.error());

  // Nothing downloaded is looked into before this check passes.
  if (auto ok = verify_minisign_file(st.key, *sig, *package); !ok) {
    return make_error("the update package was refused: " + ok.error());
  }

  // Only a verified package gets a folder in the installation.
  auto staging_dir = make_private_dir(share, kStagingPrefix);
  if (!staging_dir) {
    return make_error("cannot install the update: " + share.string() +
                      " cannot be written: " + staging_dir.error());
  }
  TreeGuard staging(*staging_dir);
  const fs::path new_tree = staging.path() / "new";
  if (::mkdir(new_tree.c_str(), 0755) != 0) {
    return make_error("cannot install the update: " + os_error_text(errno));
  }
  if (auto ok = unpack_package(*package, new_tree); !ok) {
    return make_error("the update package cannot be unpacked: " + ok.error());
  }
  if (auto ok = check_unpacked_tree(new_tree, update.version); !ok) return ok;
  std::error_code ec;
  if (auto s = fs::status(root / kShareFolder, ec); !ec) {
    fs::permissions(new_tree / kShareFolder, s.permissions(), ec);
  }

  // Every new file and folder is on the disk before the first rename, so that
  // a power cut after it cannot leave empty files in the installation; the
  // staging folder itself too, for the start-up to find what a cut left.
  const InstallStepHook& hook = st.settings.on_install_step;
  if (auto ok = sync_tree(new_tree, hook); !ok)
    return make_error("cannot install the update: " + ok.error());
  for (const fs::path& dir : {staging.path(), share}) {
    if (auto ok = sync_path(dir, true, hook); !ok) {
      return make_error("cannot install the update: " + ok.error());
    }
  }

  if (auto ok = swap_installation(new_tree, root, staging.path() / "old", true, hook); !ok) {
    // An entry that could not be put back is still in the staging folder: keep it.
    if (ok.error().find(" cannot be put back") != std::string::npos) staging.release();
    return make_error("cannot install the update: " + ok.error());
  }
  st.set_installed(std::move(version).value());
  // The renames are on the disk (swap_installation flushed their folders): only
  // now may the old entries go.
  {
    std::error_code ec;
    fs::remove_all(staging.path(), ec);
    staging.release();
    if (hook) hook("remove", *staging_dir);
  }
  return {};
}

Result<std::shared_ptr<UpdateFacility>> make_update_facility(const nlohmann::json& updater_settings,
                                                             std::string running_version) {
  UpdaterSettings settings;
  auto it = updater_settings.find("pubkey");
  if (it == updater_settings.end() || !it->is_string()) {
    return make_error("the updater settings have no public key");
  }
  settings.pubkey = it->get<std::string>();
  settings.current_version = std::move(running_version);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // An install cut short may have left this installation without its own
    // resources; that is mended before it is looked for.
    if (exe.filename() == "tavrine" && exe.parent_path().filename() == "bin") {
      repair_interrupted_install(exe.parent_path().parent_path(), settings.current_version);
    }
    settings.install_root = installation_root_of(exe);
  }
  settings.download_parent = temp_dir();
  return UpdateFacility::create(std::move(settings));
}

std::optional<fs::path> installation_root_of(const fs::path& exe) {
  // An update replaces bin/tavrine: a program by another name would not be it.
  if (exe.filename() != "tavrine") return std::nullopt;
  const fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path root = bin.parent_path();
  std::error_code ec;
  if (!fs::is_regular_file(root / kVersionFile, ec)) return std::nullopt;
  return root;
}

void remove_update_leftovers(const std::optional<fs::path>& root, const fs::path& download_parent) {
  std::vector<fs::path> leftovers = abandoned_in(download_parent, kDownloadPrefix);
  if (root) {
    for (auto& p : abandoned_in(*root / "share", kStagingPrefix)) leftovers.push_back(std::move(p));
  }
  for (const fs::path& p : leftovers) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

void repair_interrupted_install(const fs::path& root, std::string_view running_version) {
  const fs::path share = root / kShareFolder;
  const fs::path program = root / kProgramFile;
  bool changed = false;
  for (const fs::path& staging : abandoned_in(root / "share", kStagingPrefix)) {
    std::error_code ec;
    // A program set aside whose place is empty goes back.
    const fs::path old_program = staging / "old" / kProgramFile;
    if (!fs::exists(fs::symlink_status(program, ec)) && fs::is_regular_file(old_program, ec)) {
      changed |= ::rename(old_program.c_str(), program.c_str()) == 0;
    }
    // The running program's own resources: the share/tavrine of its version,
    // wherever the cut left it.
    if (version_in(share) == running_version) continue;
    for (const char* side : {"old", "new"}) {
      const fs::path kept = staging / side / kShareFolder;
      if (version_in(kept) != running_version) continue;
      if (!fs::exists(fs::symlink_status(share, ec))) {
        changed |= ::rename(kept.c_str(), share.c_str()) == 0;
      } else if (::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, share.c_str(), RENAME_EXCHANGE) ==
                 0) {
        changed = true;
      } else {
        // No exchange here: the wrong one steps aside into the staging folder first.
        const fs::path displaced = staging / "displaced";
        if (::rename(share.c_str(), displaced.c_str()) == 0) {
          changed = true;
          if (::rename(kept.c_str(), share.c_str()) != 0)
            ::rename(displaced.c_str(), share.c_str());
        }
      }
      break;
    }
  }
  if (changed) {
    for (const fs::path& dir : {root / "bin", root / "share"}) (void)sync_path(dir, true, {});
  }
}

// --- unpack and swap -----------------------------------------------------------

namespace {

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// "./a/b" -> "a/b"; nothing for a path that leaves the tree.
std::optional<std::string> clean_member_path(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty() || p == ".") return std::string();
  if (p.starts_with('/')) return std::nullopt;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment == ".." || segment.empty()) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(p);
}

}  // namespace

Result<void> unpack_package(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return make_error(archive_error_string(in.get()) ? archive_error_string(in.get())
                                                     : "cannot open the archive");
  }
  if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP &&
      archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_XZ) {
    return make_error("not a .tar.gz or .tar.xz archive");
  }
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  // No owners, no set-id bits (no EXTRACT_OWNER, no EXTRACT_PERM).
  // Member paths are checked and rebased on dest below, so dest may be absolute.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  int entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      const char* e = archive_error_string(in.get());
      return make_error(e ? e : "the archive is damaged");
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string shown = raw_name ? raw_name : "";
    auto name = clean_member_path(shown);
    if (!name) return make_error("the archive member " + shown + " lies outside the package");
    const auto type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
      return make_error("the archive member " + shown + " is neither a file nor a folder");
    }
    if (name->empty()) continue;  // the tree's root itself
    const std::string target = (dest / *name).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      const char* e = archive_error_string(out.get());
      return make_error(shown + ": " + (e ? e : "cannot be written"));
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) {
          const char* e = archive_error_string(in.get());
          return make_error(shown + ": " + (e ? e : "the archive is damaged"));
        }
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          const char* e = archive_error_string(out.get());
          return make_error(shown + ": " + (e ? e : "cannot be written"));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      const char* e = archive_error_string(out.get());
      return make_error(shown + ": " + (e ? e : "cannot be written"));
    }
    ++entries;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    const char* e = archive_error_string(out.get());
    return make_error(e ? e : "cannot finish writing");
  }
  if (entries == 0) return make_error("the archive is empty");
  return {};
}

namespace {

// Puts incoming at target and target's old entry at aside: one atomic exchange
// where the file system has it, else for a file a second name of the old one
// at aside (a copy where the file system has no hard links) and then a rename
// over it, so that the program is never missing, and for a folder two renames,
// undone when the second fails. Gives where the old entry ended up.
Result<fs::path> replace_entry(const fs::path& incoming, const fs::path& target,
                               const fs::path& aside, bool allow_exchange,
                               const InstallStepHook& hook) {
  const auto step = [&](const fs::path& p) {
    if (hook) hook("rename", p);
  };
  if (allow_exchange) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      step(target);
      // The old entry now sits where the new one was; move it out of the way.
      if (::rename(incoming.c_str(), aside.c_str()) != 0) return incoming;
      step(aside);
      return aside;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return make_error(target.string() + " cannot be replaced: " + os_error_text(errno));
    }
  }
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() == fs::file_type::regular) {
    if (::link(target.c_str(), aside.c_str()) != 0) {
      fs::copy_file(target, aside, ec);
      if (ec) {
        return make_error(target.string() + " cannot be set aside: " + ec.message());
      }
      if (auto ok = sync_path(aside, false, {}); !ok) return make_error(ok.error());
    }
    step(aside);
    if (::rename(incoming.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(aside.c_str());
      return make_error("the new " + target.string() +
                        " cannot be moved in: " + os_error_text(err));
    }
    step(target);
    return aside;
  }
  // No exchange on this file system: two renames, target missing in between
  // (a start-up after a kill there puts the old one back).
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return make_error(target.string() + " cannot be moved aside: " + os_error_text(errno));
  }
  step(aside);
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (::rename(aside.c_str(), target.c_str()) != 0) {
      return make_error("the new " + target.string() + " cannot be moved in (" +
                        os_error_text(err) + ") and the old one cannot be put back: it is at " +
                        aside.string());
    }
    step(target);
    return make_error("the new " + target.string() + " cannot be moved in: " + os_error_text(err));
  }
  step(target);
  return aside;
}

}  // namespace

Result<void> swap_installation(const fs::path& new_tree, const fs::path& root,
                               const fs::path& old_place, bool allow_exchange,
                               const InstallStepHook& hook) {
  // The folders the old entries go to exist on the disk before anything moves.
  for (std::string_view entry : kOwnEntries) {
    std::error_code ec;
    fs::create_directories(old_place / fs::path(entry).parent_path(), ec);
  }
  if (fs::is_directory(old_place)) {
    if (auto ok = sync_tree(old_place, hook); !ok) return ok;
    if (auto ok = sync_path(old_place.parent_path(), true, hook); !ok) return ok;
  }
  // The renames reach the disk before the caller lets the old entries go.
  const auto sync_targets = [&]() -> Result<void> {
    for (const fs::path& dir : {root / "bin", root / "share"}) {
      if (auto ok = sync_path(dir, true, hook); !ok) return ok;
    }
    return {};
  };
  struct Replaced {
    fs::path incoming, target, old;
  };
  std::vector<Replaced> done;
  for (std::string_view entry : kOwnEntries) {
    const fs::path rel(entry);
    auto old = replace_entry(new_tree / rel, root / rel, old_place / rel, allow_exchange, hook);
    if (old) {
      done.push_back({new_tree / rel, root / rel, *old});
      continue;
    }
    // Put back what was already replaced, so the installation stays one version.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (auto back = replace_entry(it->old, it->target, it->incoming, allow_exchange, hook);
          !back) {
        (void)sync_targets();
        return make_error(old.error() + "; the old " + it->target.string() +
                          " cannot be put back (" + back.error() + "): it is at " +
                          it->old.string());
      }
    }
    (void)sync_targets();
    return make_error(old.error());
  }
  return sync_targets();
}

}  // namespace tavrine
