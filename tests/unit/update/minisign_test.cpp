// Signatures made by the real minisign program, checked by ours.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.hpp"
#include "fakes/fake_shell.hpp"
#include "update/minisign.hpp"
#include "update_signing.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;
using peers::base64;
using peers::make_signing_key;
using peers::read_bytes;
using peers::sign_file;
using peers::write_bytes;

// The span only points into `s`, so the string must outlive it.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The signature file with one line replaced (0-based).
std::string with_line(const std::string& sig, size_t index, const std::string& line) {
  // Splits at each newline and joins again with a newline after every line, so a last line without
  // one gains it. An index past the last line makes at() throw, which fails the test.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < sig.size()) {
    auto nl = sig.find('\n', start);
    lines.push_back(sig.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The text must have more than `index` lines: with a newline missing, npos + 1 wraps to 0 and the
// search starts over at the first line.
std::string line_of(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Makes two key pairs and one package for each test. pub_ belongs to key_, so anything signed with
// other_ stands for a signature by a stranger. The package exists both in memory (data_) and on
// disk (file_) with the same bytes, so either way of verifying can be checked against one
// signature.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_signing_key(dir_.path(), "release");
    other_ = make_signing_key(dir_.path(), "other");
    data_ = "package bytes\n" + std::string(100'000, 'x');
    file_ = dir_.path() / "package.tar.gz";
    write_bytes(file_, data_);
    auto k = parse_minisign_public_key(read_bytes(key_.pub));
    ASSERT_TRUE(k.ok()) << k.error();
    pub_ = *k;
  }

  // Signs the copy on disk; altering data_ or a copy of it does not change what was signed.
  std::string sign(bool legacy, const std::string& comment = "tavrine test release") {
    return sign_file(key_, file_, comment, legacy);
  }

  testing::TempDir dir_;
  peers::SigningKey key_, other_;
  std::string data_;
  fs::path file_;
  MinisignPublicKey pub_;
};

TEST_F(Minisign, AcceptsWhatTheToolSignedInBothForms) {
  struct Case {
    bool legacy;
    std::string comment;
  };
  // A trusted comment may end in a blank: only CR and LF are trimmed.
  for (const Case& c : {Case{false, "timestamp:1 file:package.tar.gz"}, Case{true, "legacy form"},
                        Case{false, "ends in a blank "}}) {
    const std::string text = sign(c.legacy, c.comment);
    auto sig = parse_minisign_signature(text);
    ASSERT_TRUE(sig.ok()) << sig.error();
    // The tool's default form signs a hash of the file, the legacy form the file's bytes
    // themselves.
    EXPECT_EQ(sig->prehashed, !c.legacy);
    EXPECT_EQ(sig->trusted_comment, c.comment);
    EXPECT_TRUE(verify_minisign(pub_, *sig, bytes_of(data_)).ok()) << c.comment;
    // The in-memory and the file check must agree on the same signature.
    auto on_file = verify_minisign_file(pub_, *sig, file_);
    EXPECT_TRUE(on_file.ok()) << c.comment << ": " << on_file.error();

    // The same file with CRLF line ends, as a Windows-made release might carry it.
    std::string crlf;
    // Each "\n" becomes "\r\n" before the whole text is wrapped in base64. The CR has to be
    // trimmed on parsing: left in the trusted comment, it would become part of the text that the
    // global signature covers, and verification would fail.
    for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    auto sig_crlf = decode_minisign_signature(base64(crlf));
    ASSERT_TRUE(sig_crlf.ok()) << sig_crlf.error();
    EXPECT_TRUE(verify_minisign(pub_, *sig_crlf, bytes_of(data_)).ok());
  }
}

TEST_F(Minisign, RefusesAlteredDataKeysAndComments) {
  const std::string good = sign(false);
  std::string flipped = data_;
  // Turns the space after "package" into "!", one bit in a file of 100,014 bytes.
  flipped[7] ^= 0x01;
  const std::string by_other = sign_file(other_, file_, "tavrine test release");
  const std::string legacy = sign(true);

  // Each sig_text here is still well formed, so parsing must succeed and the refusal must come
  // from verification. Only the start of the error is compared, because the key id that follows
  // differs from run to run.
  struct Case {
    std::string name;
    std::string sig_text;
    std::string data;
    std::string error_start;
  };
  const Case cases[] = {
      {"flipped byte", good, flipped,
       "signature verification failed: the file does not match its signature"},
      {"flipped byte, legacy", legacy, flipped,
       "signature verification failed: the file does not match its signature"},
      {"another key", by_other, data_, "the signature was made with another key (key id "},
      {"trusted comment swapped",
       with_line(good, 2, "trusted comment: timestamp:0 file:old.tar.gz"), data_,
       "signature verification failed: the trusted comment is not authentic"},
      {"blank trimmed from the comment",
       with_line(sign(false, "blank "), 2, "trusted comment: blank"), data_,
       "signature verification failed: the trusted comment is not authentic"},
      // The global signature of another release does not vouch for this comment.
      {"global signature of another release", with_line(good, 3, line_of(sign(false, "other"), 3)),
       data_, "signature verification failed: the trusted comment is not authentic"},
  };
  for (const Case& c : cases) {
    auto sig = parse_minisign_signature(c.sig_text);
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    auto r = verify_minisign(pub_, *sig, bytes_of(c.data));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
  }
}

// A file is looked into only for a signature that may pass: one by another key
// is refused unopened, one in the legacy form (checked on the whole file in
// memory) only up to a bound.
TEST_F(Minisign, FilesAreReadOnlyForASignatureThatMayPass) {
  const fs::path missing = dir_.path() / "missing.tar.gz";
  const fs::path big = dir_.path() / "big.tar.gz";
  {
    // Sparse: no disk space, and nothing is read if the bound holds.
    write_bytes(big, "");
    // One byte over the bound is the smallest size that must be refused.
    fs::resize_file(big, kMaxLegacySignedBytes + 1);
  }
  const std::string legacy = sign(true);
  const std::string by_other_legacy = sign_file(other_, file_, "tavrine test release", true);
  struct Case {
    std::string name;
    std::string sig_text;
    fs::path file;
    std::string error_start;
  };
  // The error shows how far the check went. With another key, even a missing file gives the key
  // error, so the key id is compared before the file is opened. With the right key, the large file
  // stops at the size bound, and only the missing one reports a read failure.
  const Case cases[] = {
      {"another key, no file", by_other_legacy, missing,
       "the signature was made with another key (key id "},
      {"another key, large file", by_other_legacy, big,
       "the signature was made with another key (key id "},
      {"legacy form over a large file", legacy, big,
       "a signature in the legacy form is accepted only for files up to 16 MiB; "},
      {"legacy form, no file", legacy, missing, "cannot read " + missing.string()},
  };
  for (const Case& c : cases) {
    auto sig = parse_minisign_signature(c.sig_text);
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    auto r = verify_minisign_file(pub_, *sig, c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
  }
}

TEST_F(Minisign, KeyIdTextMatchesTheToolsComment) {
  // "untrusted comment: minisign public key D067874CDC48426" (no leading zeros)
  const std::string pub_text = read_bytes(key_.pub);
  const std::string comment = pub_text.substr(0, pub_text.find('\n'));
  // The key id is the last word of the comment line.
  std::string printed = comment.substr(comment.rfind(' ') + 1);
  std::string ours = minisign_key_id_text(pub_.key_id);
  // The tool drops leading zeros, so "0D067874CDC48426" is cut to "D067874CDC48426". For an id of
  // zeros alone the search returns npos, which min() turns into the full length.
  ours.erase(0, std::min(ours.find_first_not_of('0'), ours.size()));
  EXPECT_EQ(ours, printed);

  // The key given as one base64 string must decode to the same key and id as the key file.
  auto from_b64 = decode_minisign_public_key(key_.pubkey_b64());
  ASSERT_TRUE(from_b64.ok()) << from_b64.error();
  EXPECT_EQ(from_b64->key, pub_.key);
  EXPECT_EQ(from_b64->key_id, pub_.key_id);
}

TEST_F(Minisign, MalformedFilesGetClearErrors) {
  const std::string good = sign(false);
  // The signature line re-encoded with another algorithm tag.
  auto raw = decode_base64(line_of(good, 1));
  ASSERT_TRUE(raw.ok());
  std::string other_alg = *raw;
  // Only the second byte of the two-byte algorithm tag changes. The length stays at 74, so the
  // length check passes and the algorithm check is the one that answers.
  other_alg[1] = 'x';

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Each row damages one thing and leaves the rest intact, so the error names that fault alone.
  // For "three lines", the search starts before the final newline, finds the one that ends the
  // third line and keeps the text up to it. The 74 bytes are a 2-byte tag, an 8-byte key id and a
  // 64-byte signature.
  const Case sig_cases[] = {
      {"empty", "", "the signature is not a minisign signature file"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "the signature is not a minisign signature file"},
      {"no untrusted comment", with_line(good, 0, "comment: x"),
       "the signature's first line is not an untrusted comment"},
      {"no trusted comment", with_line(good, 2, "comment: x"),
       "the signature's third line is not a trusted comment"},
      {"signature not base64", with_line(good, 1, "RU!!"), "the signature is not base64"},
      // Bytes that libsodium's decoder reads as digits although no alphabet has them.
      {"signature with bytes outside the alphabet",
       with_line(good, 1, "\xE1\xE1\xE1\xE1" + line_of(good, 1)), "the signature is not base64"},
      {"signature short", with_line(good, 1, base64(raw->substr(0, 70))),
       "the signature has 70 bytes instead of 74"},
      {"unknown algorithm", with_line(good, 1, base64(other_alg)),
       "the signature uses an unsupported algorithm"},
      {"global signature short", with_line(good, 3, base64("abc")),
       "the global signature has 3 bytes instead of 64"},
  };
  for (const Case& c : sig_cases) {
    auto r = parse_minisign_signature(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Here the outer base64 around the whole file is bad, not the signature line inside it, yet the
  // message is the same.
  EXPECT_EQ(decode_minisign_signature("not base64!").error(), "the signature is not base64");

  const std::string pub = read_bytes(key_.pub);
  auto pub_raw = decode_base64(line_of(pub, 1));
  ASSERT_TRUE(pub_raw.ok());
  std::string pub_alg = *pub_raw;
  // Public keys carry the tag "Ed"; "ED" marks a prehashed signature and is not valid for a key.
  pub_alg[1] = 'D';
  // A key is 42 bytes: a 2-byte tag, an 8-byte key id and 32 bytes of Ed25519 key. The one-line
  // row keeps just the comment.
  const Case key_cases[] = {
      {"one line", pub.substr(0, pub.find('\n') + 1),
       "the public key is not a minisign public-key file"},
      {"not base64", with_line(pub, 1, "RW@@"), "the public key is not base64"},
      {"short", with_line(pub, 1, base64(pub_raw->substr(0, 40))),
       "the public key has 40 bytes instead of 42"},
      {"not Ed25519", with_line(pub, 1, base64(pub_alg)),
       "the public key is not an Ed25519 minisign key"},
  };
  for (const Case& c : key_cases) {
    auto r = parse_minisign_public_key(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The error for bad outer base64 matches the one for a bad key line.
  EXPECT_EQ(decode_minisign_public_key("%%").error(), "the public key is not base64");
}

}  // namespace
}  // namespace tavrine
