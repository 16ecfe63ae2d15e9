// The release manifest: the newer version it offers for this platform.
#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

namespace tavrine {

namespace {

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
  // A missing key and an explicit null both count as not given; a value of another type, such as
  // 12, is an error.
  if (it == manifest.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return make_error(std::string("the update manifest's `") + key + "` is not text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Has three outcomes: an error, success with nothing when no newer version is offered, or success
// with a fully checked update. Checks run in order and the first failure ends the call.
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
  // Drops a single lower-case v: "v1.4.0" becomes "1.4.0". The view points into version_text,
  // which must stay unchanged while bare is used.
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto version = parse_semver(bare);
  if (!version) {
    return make_error("the update manifest's version `" + version_text +
                      "` is not a semantic version: " + version.error());
  }
  // An equal or older version ends here as a success, before the platforms are looked at, so a
  // manifest with nothing new is not refused for a faulty entry.
  if (!(*version > current)) return std::optional<FoundUpdate>{};

  FoundUpdate found;
  // Stored without the leading v, unlike the text quoted in the error above.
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
  // The order of platforms is the order of preference: the first key the manifest has wins, even
  // if its entry then proves faulty. With keys a and b and a manifest listing only b, b is taken.
  for (const auto& key : platforms) {
    if (auto e = pit->find(key); e != pit->end()) {
      entry = &*e;
      found.platform = key;
      break;
    }
  }
  if (!entry) {
    // With one candidate the message names it; otherwise it lists all that were tried, for example
    // ["a", "b"].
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
  // An address that cannot be parsed is refused along with other schemes, and the message shows it
  // only in redacted form.
  if (!parsed || parsed->scheme != "https") {
    return make_error(where + " has a `url` that is not an https address: " +
                      http::redacted_url(found.download_url));
  }
  found.signature = sig->get<std::string>();
  // Only the form is checked and the decoded result is thrown away; no key is involved, so this
  // says nothing about who signed the package.
  if (auto s = decode_minisign_signature(found.signature); !s) {
    return make_error(where + " has a `signature` that is not a minisign signature: " + s.error());
  }
  // Moved last, because entry, url and sig refer to values inside the manifest.
  found.manifest = std::move(manifest);
  return std::optional<FoundUpdate>(std::move(found));
}

}  // namespace tavrine
