#pragma once
// minisign public keys and signatures (Ed25519 by libsodium). Both the
// prehashed "ED" form (the signature covers the BLAKE2b-512 of the file) and
// the legacy "Ed" form (the signature covers the file itself) are accepted.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrine {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (upper-case hex, most significant byte first).
std::string minisign_key_id_text(const std::array<uint8_t, 8>& id);

// A public-key file: an untrusted comment line, then the key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The same file as standard base64, the form the application description holds.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_of_file);

// A signature file: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64_of_file);

// Checks the key id, the signature over the data, and the global signature over
// signature || trusted comment.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const uint8_t> data);
// The legacy form signs the file itself, so checking it needs the file whole
// in memory; above this size it is refused unread.
inline constexpr uint64_t kMaxLegacySignedBytes = uint64_t{16} << 20;

// The same for a file. The key id is compared before the file is opened; the
// prehashed form reads it in chunks, the legacy form whole, up to
// kMaxLegacySignedBytes.
Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file);

}  // namespace tavrine
