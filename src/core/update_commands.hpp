#pragma once
// The update check shared by the settings page and the background loop, and
// the two page commands around it.
#include <optional>
#include <string>

#include "core/pending_update.hpp"
#include "core/router.hpp"
#include "update/updater.hpp"

namespace tavrine {

// The stable and beta manifest addresses.
struct ManifestAddresses {
  std::string stable;
  std::string beta;
};

// The build's: https://{update host}/downloads/latest.json and .../downloads/beta/latest.json
ManifestAddresses default_manifest_addresses();

using UpdateCheck = Result<std::optional<FoundUpdate>>;

// Reads the settings, asks the manifest that `beta_updates` selects.
rt::Task<UpdateCheck> check_for_update(ShellHandle app,
                                       ManifestAddresses addresses = default_manifest_addresses());

// The facility's download, signature check and install, on the blocking pool.
rt::Task<Result<void>> update_download_and_install(ShellHandle app, FoundUpdate update);

// {"channel": "beta"|"stable", "notes": text|null, "version": text}
Json update_info(const FoundUpdate& update, bool beta);

rt::Task<Answer> check_update(CallArgs args,
                              ManifestAddresses addresses = default_manifest_addresses());
rt::Task<Answer> install_update(CallArgs args);

}  // namespace tavrine
