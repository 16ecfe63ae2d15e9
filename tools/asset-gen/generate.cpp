#include "generate.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <set>

namespace tavrine::asset_gen {
namespace fs = std::filesystem;

namespace {

constexpr int kQuality = 11;
constexpr int kWindowBits = 22;
constexpr size_t kMaxMetaBlock = size_t{1} << 24;  // MLEN has at most six nibbles
constexpr size_t kKeysPerPair = 5;                 // average paths per displacement pair
constexpr int kMaxKeyAttempts = 10000;
constexpr uint64_t kKeySeed = 0x74617672696e6531ULL;

// Least significant bit first, as brotli reads its header fields.
class BitWriter {
 public:
  void put(uint64_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= static_cast<uint8_t>(1u << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  void align() { used_ = 0; }  // the rest of the byte stays zero, as the format demands
  void append(std::span<const uint8_t> bytes) {
    align();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  int used_ = 0;
};

// The fewest nibbles (4 to 6) that hold len - 1; more would make the stream invalid.
int mlen_nibbles(size_t len) {
  const size_t m = len - 1;
  if (m < (size_t{1} << 16)) return 4;
  if (m < (size_t{1} << 20)) return 5;
  return 6;
}

// splitmix64: a fixed sequence of candidate keys, so builds are reproducible.
class KeySequence {
 public:
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_ = kKeySeed;
};

std::optional<PerfectHash> displace(const std::vector<std::string>& paths, uint64_t key) {
  PerfectHash result;
  result.hash_key = key;
  const size_t n = paths.size();
  if (n == 0) return result;
  const uint32_t slots = static_cast<uint32_t>(n);

  std::vector<PathHash> hashes;
  hashes.reserve(n);
  for (const std::string& p : paths) hashes.push_back(path_hash(key, p));

  const size_t pair_count = (n + kKeysPerPair - 1) / kKeysPerPair;
  std::vector<std::vector<size_t>> buckets(pair_count);
  for (size_t i = 0; i < n; ++i) buckets[hashes[i].g % pair_count].push_back(i);

  // Fill the crowded buckets while the table is still empty.
  std::vector<size_t> order(pair_count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  result.displacements.assign(pair_count, Displacement{});
  result.index_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<uint64_t> trial_mark(n, 0);  // slot -> trial that claimed it
  uint64_t trial = 0;

  for (size_t b : order) {
    const std::vector<size_t>& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (uint32_t d1 = 0; d1 < slots && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < slots && !placed; ++d2) {
        ++trial;
        const Displacement d{d1, d2};
        bool fits = true;
        for (size_t i : bucket) {
          const uint32_t slot = displaced_index(hashes[i], d, slots);
          if (taken[slot] || trial_mark[slot] == trial) {
            fits = false;
            break;
          }
          trial_mark[slot] = trial;
        }
        if (!fits) continue;
        for (size_t i : bucket) {
          const uint32_t slot = displaced_index(hashes[i], d, slots);
          taken[slot] = true;
          result.index_of[i] = slot;
        }
        result.displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return result;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// A C++ string literal; anything unusual as a three-digit octal escape, which
// cannot run into the character after it.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '?') {
      out.push_back(ch);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

// For a comment: printable ASCII only.
std::string comment_text(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\\') ch = '_';
  }
  return out;
}

std::string hex_u64(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

void append_bytes(std::string& out, std::span<const uint8_t> bytes) {
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out += "\n   ";
    std::snprintf(buf, sizeof buf, " 0x%02x,", bytes[i]);
    out += buf;
  }
  out += "\n";
}

Result<std::vector<uint8_t>> read_file(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return make_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return make_error("cannot read " + file.string() + ": " + std::strerror(err));
  return bytes;
}

}  // namespace

Result<std::vector<InputFile>> read_input_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (!fs::exists(st)) return make_error("input folder " + dir.string() + " does not exist");
  if (!fs::is_directory(st)) return make_error("input " + dir.string() + " is not a folder");

  std::vector<InputFile> files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code status_ec;
    const fs::file_status target = entry.status(status_ec);  // follows links
    if (fs::is_directory(target)) continue;
    if (fs::exists(target) && !fs::is_regular_file(target)) {
      return make_error(entry.path().string() + " is not a regular file");
    }
    auto bytes = read_file(entry.path());
    if (!bytes) return make_error(bytes.error());
    std::string path = "/";
    path += entry.path().lexically_relative(dir).generic_string();
    files.push_back({std::move(path), std::move(*bytes)});
  }
  if (ec) return make_error("cannot list " + dir.string() + ": " + ec.message());

  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
  return files;
}

std::vector<uint8_t> stored_brotli_stream(std::span<const uint8_t> bytes) {
  BitWriter w;
  w.put(1, 1);  // WBITS 22: a one, then 22 - 17 in three bits
  w.put(kWindowBits - 17, 3);
  for (size_t pos = 0; pos < bytes.size(); pos += kMaxMetaBlock) {
    const size_t len = std::min(kMaxMetaBlock, bytes.size() - pos);
    const int nibbles = mlen_nibbles(len);
    w.put(0, 1);  // ISLAST
    w.put(static_cast<uint64_t>(nibbles - 4), 2);
    w.put(len - 1, nibbles * 4);
    w.put(1, 1);  // ISUNCOMPRESSED
    w.append(bytes.subspan(pos, len));
  }
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return w.take();
}

Result<std::vector<uint8_t>> encode_asset(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> stored = stored_brotli_stream(bytes);
  std::vector<uint8_t> packed(
      std::max<size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), stored.size()));
  size_t packed_size = packed.size();
  if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                             &packed_size, packed.data())) {
    return make_error("brotli compression failed");
  }
  if (stored.size() <= packed_size) return stored;
  packed.resize(packed_size);
  return packed;
}

std::string script_hash_text(std::span<const uint8_t> script) {
  std::vector<uint8_t> text;
  text.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    text.push_back(script[i]);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, text.data(), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& paths) {
  if (std::set<std::string>(paths.begin(), paths.end()).size() != paths.size()) {
    return make_error("duplicate path in the asset list");
  }
  KeySequence keys;
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    if (auto found = displace(paths, keys.next())) return std::move(*found);
  }
  return make_error("no perfect hash found for " + std::to_string(paths.size()) + " paths");
}

Result<std::string> generate_source(const std::vector<InputFile>& files, std::string_view symbol) {
  if (!is_identifier(symbol)) {
    return make_error("symbol '" + std::string(symbol) + "' is not a C++ identifier");
  }
  std::vector<std::string> paths;
  for (const InputFile& f : files) paths.push_back(f.path);
  auto hash = build_perfect_hash(paths);
  if (!hash) return make_error(hash.error());

  // Slot -> input file.
  std::vector<size_t> file_at(files.size());
  for (size_t i = 0; i < files.size(); ++i) file_at[hash->index_of[i]] = i;

  std::string out;
  out += "// Generated by asset-gen. Do not edit.\n";
  out += "#include \"context/asset_table.hpp\"\n\n";
  out += "namespace tavrine {\n\n";
  out += "const AssetTable& " + std::string(symbol) + "();\n\n";
  out += "namespace {\n\n";

  for (size_t slot = 0; slot < files.size(); ++slot) {
    const InputFile& f = files[file_at[slot]];
    auto stream = encode_asset(f.bytes);
    if (!stream) return make_error(f.path + ": " + stream.error());
    out += "// " + comment_text(f.path) + ": " + std::to_string(f.bytes.size()) + " bytes, " +
           std::to_string(stream->size()) + " in the stream\n";
    out += "constexpr uint8_t kData" + std::to_string(slot) + "[] = {";
    append_bytes(out, *stream);
    out += "};\n\n";
  }

  if (files.empty()) {
    out += "constexpr PathMap kPathMap{{}, {}, " + hex_u64(hash->hash_key) + "};\n";
  } else {
    out += "constexpr AssetRecord kRecords[] = {\n";
    for (size_t slot = 0; slot < files.size(); ++slot) {
      const std::string& path = files[file_at[slot]].path;
      out += "    {std::string_view(" + cpp_literal(path) + ", " + std::to_string(path.size()) +
             "), kData" + std::to_string(slot) + "},\n";
    }
    out += "};\n\n";
    out += "constexpr Displacement kDisplacements[] = {\n";
    for (const Displacement& d : hash->displacements) {
      out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
    }
    out += "};\n\n";
    out +=
        "constexpr PathMap kPathMap{kDisplacements, kRecords, " + hex_u64(hash->hash_key) + "};\n";
  }

  std::vector<std::string> script_hashes;
  for (const InputFile& f : files) {  // already in byte order of path
    if (f.path.ends_with(".js")) script_hashes.push_back(script_hash_text(f.bytes));
  }
  if (script_hashes.empty()) {
    out += "constexpr std::span<const ScriptHash> kScriptHashes{};\n\n";
  } else {
    out += "\nconstexpr ScriptHash kScriptHashes[] = {\n";
    for (const std::string& h : script_hashes) {
      out +=
          "    {0, std::string_view(" + cpp_literal(h) + ", " + std::to_string(h.size()) + ")},\n";
    }
    out += "};\n\n";
  }

  out += "constexpr AssetTable kTable{kPathMap, kScriptHashes, PageHashMap{}};\n\n";
  out += "}  // namespace\n\n";
  out += "const AssetTable& " + std::string(symbol) + "() { return kTable; }\n\n";
  out += "}  // namespace tavrine\n";
  return out;
}

Result<void> generate(const fs::path& input_dir, const fs::path& output, std::string_view symbol) {
  if (sodium_init() < 0) return make_error("libsodium failed to initialise");
  auto files = read_input_folder(input_dir);
  if (!files) return make_error(files.error());
  auto source = generate_source(*files, symbol);
  if (!source) return make_error(source.error());

  // Write beside the target and rename, so a failed run leaves no half file behind.
  std::error_code ec;
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
  const fs::path partial = output.string() + ".partial";
  std::FILE* f = std::fopen(partial.c_str(), "wb");
  if (!f) return make_error("cannot write " + partial.string() + ": " + std::strerror(errno));
  const bool written = std::fwrite(source->data(), 1, source->size(), f) == source->size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    fs::remove(partial, ec);
    return make_error("cannot write " + partial.string());
  }
  fs::rename(partial, output, ec);
  if (ec) return make_error("cannot write " + output.string() + ": " + ec.message());
  return {};
}

}  // namespace tavrine::asset_gen
