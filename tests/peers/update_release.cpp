/*
 * Plays the publisher in update tests: release() packs and signs a version and puts the archive on
 * the test server, then announce() publishes a manifest pointing at it. The Release value carries
 * path and signature between the two steps, so a test can alter either before announcing.
 */
#include "update_release.hpp"

#include <nlohmann/json.hpp>

namespace tavrine::peers {

ReleaseSite::ReleaseSite(const std::filesystem::path& d)
    : dir(d), server(d), key(make_signing_key(d, "release")) {}

Release ReleaseSite::release(const std::string& version, const std::string& ext, bool legacy) {
  const auto file = make_package(dir, version, ext);
  Release r;
  r.version = version;
  r.package_path = "/packages/" + file.filename().string();
  // The signed comment names the archive: version 1.2.0 as ".tar.gz" gives "timestamp:1
  // file:tavrine-1.2.0-linux-x86_64.tar.gz".
  r.signature =
      base64(sign_file(key, file, "timestamp:1 file:" + file.filename().string(), legacy));
  server.serve(r.package_path, Scripted{200, read_bytes(file), "application/gzip"});
  return r;
}

std::string ReleaseSite::manifest_json(const Release& r, std::optional<std::string> notes,
                                       std::optional<std::string> announced,
                                       const std::string& platform) const {
  nlohmann::json m = nlohmann::json::object();
  // Changes only the stated version; the URL and signature still come from r, so a manifest can
  // name one version and deliver another.
  m["version"] = announced.value_or(r.version);
  // nullopt leaves the key out, while an empty string is written as an empty note.
  if (notes) m["notes"] = *notes;
  m["pub_date"] = "2025-01-01T00:00:00Z";
  m["platforms"][platform] = {{"url", server.url(r.package_path)}, {"signature", r.signature}};
  return m.dump();
}

void ReleaseSite::announce(const std::string& manifest_path, const Release& r,
                           std::optional<std::string> notes, std::optional<std::string> announced,
                           const std::string& platform) {
  server.serve_json(manifest_path,
                    manifest_json(r, std::move(notes), std::move(announced), platform));
}

}  // namespace tavrine::peers
