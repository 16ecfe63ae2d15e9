#include "update/updater.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/folders.hpp"
#include "net/http.hpp"
#include "update/minisign.hpp"
#include "update/update_parts.hpp"

namespace tavrine {

using namespace update_parts;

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

Result<std::optional<FoundUpdate>> Updater::check(std::stop_token stop) const {
  const auto& st = *state_;
  http::Request req = update_server_request(endpoint_, "application/json", st.settings);
  req.timeout = st.settings.manifest_timeout;
  req.max_body_bytes = st.settings.max_manifest_bytes;
  req.stop = std::move(stop);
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

Result<void> UpdateFacility::download_and_install(const FoundUpdate& update,
                                                  std::stop_token stop) const {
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
  auto package = download_package(st.client, st.settings, update, download.path(), stop);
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
    // An entry that could not be put back is still in the staging folder,
    // its only copy: kept for the start-up's repair.
    if (ok.error().old_entry_stranded) staging.release();
    return make_error("cannot install the update: " + ok.error().text);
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

}  // namespace tavrine
