#pragma once
// asset-gen: turns the built front end into C++ source that defines an
// AssetTable (one brotli stream per file, a perfect-hash map keyed by path,
// the SHA-256 hashes of the scripts).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/asset_table.hpp"

namespace tavrine::asset_gen {

struct InputFile {
  std::string path;  // "/" + path relative to the folder, "/"-separated
  std::vector<uint8_t> bytes;
};

// Every file under dir, sorted by path in byte order. Anything that is not a
// readable regular file (a dangling link, a pipe) is an error.
Result<std::vector<InputFile>> read_input_folder(const std::filesystem::path& dir);

// A brotli stream (window 22 bits) that holds bytes as uncompressed
// meta-blocks of at most 16 MiB each, closed by an empty last meta-block.
std::vector<uint8_t> stored_brotli_stream(std::span<const uint8_t> bytes);

// The smaller of a quality-11 brotli stream and the stored stream; the stored
// one on a tie, since it always declares the 22-bit window.
Result<std::vector<uint8_t>> encode_asset(std::span<const uint8_t> bytes);

// "'sha256-<base64>'" of the script with every CR LF turned into LF.
std::string script_hash_text(std::span<const uint8_t> script);

struct PerfectHash {
  uint64_t hash_key = 0;
  std::vector<Displacement> displacements;  // ceil(n / 5) pairs; none for no paths
  std::vector<uint32_t> index_of;           // slot of each input path, in input order
};

// Chooses hash_key and displacements so that every path gets its own slot.
// Deterministic: the same paths always give the same answer.
Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& paths);

// The whole generated source file defining const AssetTable& tavrine::<symbol>().
Result<std::string> generate_source(const std::vector<InputFile>& files, std::string_view symbol);

// read_input_folder + generate_source, written to output.
Result<void> generate(const std::filesystem::path& input_dir, const std::filesystem::path& output,
                      std::string_view symbol);

}  // namespace tavrine::asset_gen
