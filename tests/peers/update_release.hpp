#pragma once
// The maker's side of a release: the update server, the signing key, packages
// made and signed, manifests announcing them.
#include <filesystem>
#include <optional>
#include <string>

#include "update_server.hpp"
#include "update_signing.hpp"

namespace tavrine::peers {

inline constexpr const char* kStableManifest = "/downloads/latest.json";
inline constexpr const char* kBetaManifest = "/downloads/beta/latest.json";

struct Release {
  std::string version;       // what the package holds
  std::string package_path;  // where the server has it
  std::string signature;     // base64 of the .minisig file
};

class ReleaseSite {
 public:
  explicit ReleaseSite(const std::filesystem::path& dir);

  // Makes the package of a version, signs it and serves it.
  Release release(const std::string& version, const std::string& ext = ".tar.gz",
                  bool legacy = false);
  // Serves a manifest for a release; `announced` overrides the version it names.
  void announce(const std::string& manifest_path, const Release& r,
                std::optional<std::string> notes = std::string("Fixes"),
                std::optional<std::string> announced = std::nullopt,
                const std::string& platform = "linux-x86_64");
  std::string manifest_json(const Release& r, std::optional<std::string> notes,
                            std::optional<std::string> announced,
                            const std::string& platform) const;

  std::filesystem::path dir;
  UpdateServer server;
  SigningKey key;
};

}  // namespace tavrine::peers
