/*
 * Parses minisign public keys and signatures and verifies data in memory or in a file against
 * them. The decode functions take a whole key or signature file wrapped in base64 and pass the
 * text on to the parse functions, which check its lines and cut the binary fields out. Both verify
 * functions end in verify_parts(), which is given either the message itself or its hash, depending
 * on the signature's prehashed flag. Errors come back as Result texts; only a failure to
 * initialise libsodium is fatal.
 */
#include "update/minisign.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/base64.hpp"
#include "base/folders.hpp"
#include "runtime/state_registry.hpp"

namespace tavrine {
namespace {

// The blank at the end belongs to both prefixes: a comment line without it is refused, and it is
// not part of the stored trusted comment.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init() returns 1 when the library is already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0) fatal("libsodium could not be initialised");
  });
}

// Lines as minisign reads them: only CR and LF are trimmed, so a trusted
// comment keeps a trailing blank.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, which must outlive them. A final newline adds no empty line, but
  // empty lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <size_t N>
Result<std::array<uint8_t, N>> decode_exact(std::string_view b64, std::string_view what) {
  auto bytes = decode_base64(b64);
  if (!bytes) return make_error(std::string(what) + " is not base64");
  // The exact length is what lets callers copy from fixed offsets without further bounds checks.
  if (bytes->size() != N) {
    return make_error(std::string(what) + " has " + std::to_string(bytes->size()) +
                      " bytes instead of " + std::to_string(N));
  }
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

Result<void> same_key(const MinisignPublicKey& key, const MinisignSignature& sig) {
  // The key id is only a label that gives a clearer message for a wrong key; the proof is the
  // signature check in verify_parts().
  if (sig.key_id != key.key_id) {
    return make_error("the signature was made with another key (key id " +
                      minisign_key_id_text(sig.key_id) + ", expected " +
                      minisign_key_id_text(key.key_id) + ")");
  }
  return {};
}

Result<void> verify_parts(const MinisignPublicKey& key, const MinisignSignature& sig,
                          const unsigned char* message, size_t message_len) {
  sodium_ready();
  if (auto ok = same_key(key, sig); !ok) return ok;
  // The first of two checks: this one covers the message, or its hash for a prehashed signature.
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) !=
      0) {
    return make_error("signature verification failed: the file does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this signature. With a comment of 20 bytes, 84 bytes are checked.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return make_error("signature verification failed: the trusted comment is not authentic");
  }
  return {};
}

}  // namespace

std::string minisign_key_id_text(const std::array<uint8_t, 8>& id) {
  std::string s;
  char buf[3];
  // Goes from the last byte to the first, as minisign prints key ids: bytes 01 02 03 04 05 06 07
  // 08 give "0807060504030201". The test comes before the decrement, so the unsigned index ends
  // cleanly at 0.
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    s += buf;
  }
  return s;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 2) return make_error("the public key is not a minisign public-key file");
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. The comment
  // line before them is not checked, and lines after them are ignored.
  auto raw = decode_exact<42>(lines[1], "the public key");
  if (!raw) return make_error(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return make_error("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_of_file) {
  auto text = decode_base64(base64_of_file);
  if (!text) return make_error("the public key is not base64");
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() < 4) return make_error("the signature is not a minisign signature file");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return make_error("the signature's first line is not an untrusted comment");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return make_error("the signature's third line is not a trusted comment");
  }
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto raw = decode_exact<74>(lines[1], "the signature");
  if (!raw) return make_error(raw.error());
  MinisignSignature sig;
  // The case of the second letter decides what was signed: "ED" means a hash of the file, "Ed" the
  // file's own bytes.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return make_error("the signature uses an unsupported algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept byte for byte after the prefix, trailing blanks included, because the global signature is
  // checked over exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_exact<64>(lines[3], "the global signature");
  if (!global) return make_error(global.error());
  sig.global_signature = *global;
  return sig;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_of_file) {
  auto text = decode_base64(base64_of_file);
  if (!text) return make_error("the signature is not base64");
  return parse_minisign_signature(*text);
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const uint8_t> data) {
  sodium_ready();
  if (!sig.prehashed) return verify_parts(key, sig, data.data(), data.size());
  // The prehashed form signs an unkeyed 64-byte BLAKE2b hash, so the full maximum length is used
  // here.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
  return verify_parts(key, sig, hash, sizeof hash);
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file) {
  // Gives the same verdict as verify_minisign() but reads in blocks of 1 MiB. A prehashed
  // signature needs only the running hash in memory; the legacy form needs the whole file, hence
  // its size limit.
  sodium_ready();
  // Whatever the file holds, a signature by another key needs no look at it.
  if (auto ok = same_key(key, sig); !ok) return ok;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return make_error("cannot read " + file.string() + ": " + os_error_text(errno));
  std::vector<unsigned char> buf(1 << 20);
  std::vector<unsigned char> whole;
  crypto_generichash_state state;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  if (sig.prehashed) {
    // The output length is part of the BLAKE2b parameters, so it must match the one given to
    // crypto_generichash_final() below.
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
  }
  // Closes f, so a caller must return its result at once and not touch the file again.
  const auto too_large = [&] {
    std::fclose(f);
    return make_error("a signature in the legacy form is accepted only for files up to " +
                      std::to_string(kMaxLegacySignedBytes >> 20) + " MiB; " + file.string() +
                      " is larger");
  };
  if (!sig.prehashed) {
    struct stat st {};
    // A failed fstat only loses the early refusal and the reservation; the read loop applies the
    // limit by itself.
    if (::fstat(::fileno(f), &st) == 0) {
      if (static_cast<uint64_t>(st.st_size) > kMaxLegacySignedBytes) return too_large();
      whole.reserve(static_cast<size_t>(st.st_size));
    }
  }
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    if (sig.prehashed) {
      crypto_generichash_update(&state, buf.data(), n);
    } else {
      // The size seen above may have grown since.
      if (whole.size() + n > kMaxLegacySignedBytes) return too_large();
      whole.insert(whole.end(), buf.data(), buf.data() + n);
    }
  }
  // fread returns 0 both at the end of the file and on an error, so ferror tells them apart. It
  // must be asked before fclose, after which f is no longer valid.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return make_error("cannot read " + file.string());
  if (!sig.prehashed) return verify_parts(key, sig, whole.data(), whole.size());
  crypto_generichash_final(&state, hash, sizeof hash);
  return verify_parts(key, sig, hash, sizeof hash);
}

}  // namespace tavrine
