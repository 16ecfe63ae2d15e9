// minisign public-key and signature files, as text and as the base64 the
// application description and the manifest hold. The first byte picks the
// reader; what reads is then checked against a fixed file, which must not pass.
#include <sodium.h>

#include <vector>

#include "base/base64.hpp"
#include "fuzz_check.hpp"
#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrine;
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  static const std::vector<uint8_t> file = {'t', 'a', 'v', 'r', 'i', 'n', 'e'};
  switch (data[0] % 5) {
    case 0:
      (void)parse_minisign_public_key(text);
      break;
    case 1:
      (void)decode_minisign_public_key(text);
      break;
    case 2:
    case 3: {
      const auto sig = data[0] % 5 == 2 ? parse_minisign_signature(text)
                                        : decode_minisign_signature(text);
      if (!sig) break;
      // A key with the signature's own id: only the signature itself can fail it.
      MinisignPublicKey key;
      key.key_id = sig->key_id;
      FUZZ_CHECK(!verify_minisign(key, *sig, file).ok(), "a made-up signature never passes");
      break;
    }
    default: {
      const auto bytes = decode_base64(text);
      if (!bytes) break;
      // Standard base64 with padding reads back to the same text.
      std::string again(sodium_base64_encoded_len(bytes->size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
      sodium_bin2base64(again.data(), again.size(),
                        reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                        sodium_base64_VARIANT_ORIGINAL);
      again.resize(again.size() - 1);
      FUZZ_CHECK(again == text, "base64 that decodes is the encoding of what it gave");
    }
  }
  return 0;
}
