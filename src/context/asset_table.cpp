#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tavrine {
namespace {

// Reads brotli's header fields, least significant bit first.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::optional<uint32_t> bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      if (pos_ / 8 >= bytes_.size()) return std::nullopt;
      v |= static_cast<uint32_t>((bytes_[pos_ / 8] >> (pos_ % 8)) & 1) << i;
    }
    return v;
  }

  bool skip_bytes_after_align(size_t n) {
    pos_ = (pos_ + 7) / 8 * 8 + n * 8;
    return pos_ / 8 <= bytes_.size();
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The decoded size where the meta-block headers tell it without decoding: one
// last meta-block (how the compressor writes a file) or uncompressed ones only
// (a stored file). Knowing it spares the output buffer every regrowth.
std::optional<size_t> declared_size(std::span<const uint8_t> stream) {
  BitReader r(stream);
  const auto wide_window = r.bits(1);
  if (!wide_window) return std::nullopt;
  if (*wide_window == 1) {
    const auto n = r.bits(3);
    if (!n || (*n == 0 && !r.bits(3))) return std::nullopt;
  }
  size_t total = 0;
  for (;;) {
    const auto is_last = r.bits(1);
    if (!is_last) return std::nullopt;
    if (*is_last == 1) {
      const auto is_last_empty = r.bits(1);
      if (!is_last_empty) return std::nullopt;
      if (*is_last_empty == 1) return total;
    }
    const auto nibbles_code = r.bits(2);
    if (!nibbles_code || *nibbles_code == 3) return std::nullopt;  // metadata: not worth it
    const auto mlen_minus_one = r.bits(static_cast<int>(*nibbles_code + 4) * 4);
    if (!mlen_minus_one) return std::nullopt;
    const size_t mlen = size_t{*mlen_minus_one} + 1;
    if (*is_last == 1) return total + mlen;
    const auto uncompressed = r.bits(1);
    if (!uncompressed || *uncompressed == 0) return std::nullopt;
    if (!r.skip_bytes_after_align(mlen)) return std::nullopt;
    total += mlen;
  }
}

// Keeps the decoder's largest block (its ring buffer) per thread between
// lookups: a fresh one costs a page fault per 4 KiB on first touch, which
// costs more than the decoding itself.
class BlockCache {
 public:
  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() { free_block(kept_); }

  void* allocate(size_t size) {
    if (kept_ != nullptr && size >= kMinKept && size <= size_of(kept_)) {
      return std::exchange(kept_, nullptr);
    }
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    return header + 1;
  }

  void release(void* block) {
    if (block == nullptr) return;
    if (size_of(block) >= kMinKept && (kept_ == nullptr || size_of(block) > size_of(kept_))) {
      std::swap(block, kept_);
    }
    free_block(block);
  }

 private:
  static constexpr size_t kMinKept = size_t{64} << 10;

  struct alignas(std::max_align_t) Header {
    size_t size;
  };
  static size_t size_of(void* block) { return (static_cast<Header*>(block) - 1)->size; }
  static void free_block(void* block) {
    if (block != nullptr) std::free(static_cast<Header*>(block) - 1);
  }

  void* kept_ = nullptr;
};

thread_local BlockCache block_cache;

void* cached_alloc(void*, size_t size) { return block_cache.allocate(size); }
void cached_free(void*, void* block) { block_cache.release(block); }

}  // namespace

std::optional<uint32_t> asset_index(const PathMap& map, std::string_view path) {
  if (map.displacements.empty() || map.records.empty()) return std::nullopt;
  const PathHash h = path_hash(map.hash_key, path);
  const Displacement d = map.displacements[h.g % map.displacements.size()];
  return displaced_index(h, d, static_cast<uint32_t>(map.records.size()));
}

std::optional<std::vector<uint8_t>> lookup_asset(const AssetTable& table, std::string_view path) {
  const std::optional<uint32_t> index = asset_index(table.path_map, path);
  if (!index) return std::nullopt;
  const AssetRecord& record = table.path_map.records[*index];
  // The hash only proposes a slot; the stored path decides.
  if (record.path != path) return std::nullopt;
  return decode_brotli(record.data);
}

std::optional<std::vector<uint8_t>> decode_brotli(std::span<const uint8_t> stream) {
  struct Destroy {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Destroy> state(
      BrotliDecoderCreateInstance(cached_alloc, cached_free, nullptr));
  if (!state) return std::nullopt;

  // Sized by the stream's headers where they tell; else guess that text shrank
  // fourfold, and grow when the decoder asks.
  std::vector<uint8_t> out(
      declared_size(stream).value_or(std::max<size_t>(stream.size() * 4, 4096)));
  size_t produced = 0;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  for (;;) {
    size_t avail_out = out.size() - produced;
    uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    produced = static_cast<size_t>(next_out - out.data());
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(std::max<size_t>(out.size() * 2, 4096));
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace tavrine
