#pragma once
// The compiled-in web front end: a perfect-hash map from path to one brotli
// stream per file, and the SHA-256 hashes of the script modules.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/siphash.hpp"

namespace tavrine {

struct AssetRecord {
  std::string_view path;          // begins with "/"
  std::span<const uint8_t> data;  // one complete brotli stream
};

struct ScriptHash {
  uint8_t kind = 0;       // 0: script
  std::string_view text;  // 'sha256-<base64>' with the single quotes
};

struct Displacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

struct PathMap {
  std::span<const Displacement> displacements;
  std::span<const AssetRecord> records;
  uint64_t hash_key = 0;
};

// Page path -> further script hashes. Always empty in this application.
struct PageHashEntry {
  std::string_view page;
  std::span<const ScriptHash> hashes;
};
struct PageHashMap {
  std::span<const Displacement> displacements;
  std::span<const PageHashEntry> entries;
  uint64_t hash_key = 0;
};

struct AssetTable {
  PathMap path_map;
  std::span<const ScriptHash> script_hashes;
  PageHashMap page_hashes;
};

// What the path hash yields: g picks the displacement pair, f1 and f2 are displaced by it.
struct PathHash {
  uint32_t g = 0;
  uint32_t f1 = 0;
  uint32_t f2 = 0;
};

// SipHash-1-3/128 of the path's bytes under the key (0, hash_key). Shared by
// asset-gen and the lookup, so that both place a path alike.
inline PathHash path_hash(uint64_t hash_key, std::string_view path) {
  const SipHash128 h = siphash128(kSip13, 0, hash_key, path);
  return {static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1),
          static_cast<uint32_t>(h.h2)};
}

// (d2 + d1 * f1 + f2) mod 2^32, then mod the record count.
inline uint32_t displaced_index(const PathHash& h, Displacement d, uint32_t record_count) {
  const uint32_t mixed = d.d2 + d.d1 * h.f1 + h.f2;
  return mixed % record_count;
}

// The index a path hashes to, or nothing when the map has no displacements or no records.
std::optional<uint32_t> asset_index(const PathMap& map, std::string_view path);

// The decompressed bytes of the file at path, or nothing.
std::optional<std::vector<uint8_t>> lookup_asset(const AssetTable& table, std::string_view path);

// The bytes of one complete brotli stream, or nothing when it is damaged,
// truncated or followed by further bytes.
std::optional<std::vector<uint8_t>> decode_brotli(std::span<const uint8_t> stream);

// The table built from dist/ (generated at build time).
const AssetTable& embedded_assets();

}  // namespace tavrine
