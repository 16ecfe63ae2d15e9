#pragma once
// An installation at version 0.1.39 and an update facility for it that trusts the
// test site's key and CA.
#include <filesystem>
#include <string>

#include "update/updater.hpp"
#include "update_release.hpp"

namespace tavrine::testing {

inline Result<std::shared_ptr<UpdateFacility>> installed_facility(
    peers::ReleaseSite& site, const std::filesystem::path& root,
    const std::filesystem::path& downloads) {
  peers::make_install_tree(root, "0.1.39");
  std::filesystem::create_directories(downloads);
  UpdaterSettings s;
  s.pubkey = site.key.pubkey_b64();
  s.current_version = "0.1.39";
  s.install_root = root;
  s.download_parent = downloads;
  s.ca_file = site.server.ca_file();
  return UpdateFacility::create(std::move(s));
}

// The version file of the installation at root, without its line feed.
inline std::string installed_version(const std::filesystem::path& root) {
  auto v = peers::read_bytes(root / "share" / "tavrine" / "VERSION");
  return v.substr(0, v.find('\n'));
}

}  // namespace tavrine::testing
