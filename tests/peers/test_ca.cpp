#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tavrine::peers {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey new_key() {
  Pkey k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key");
  return k;
}

// "hash" and "keyid" are worked out from the certificates in the context, so the public key must
// be set before this is called. X509_add_ext stores a copy, hence the free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA, and issuer_key must then be the certificate's own key.
Cert new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means v3, the one that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" is copied from this identifier.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address compare it with this entry.
    add_ext(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  }
  // Comes last, because the signature covers all that is set above.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

struct TestCertificates::Keys {
  Pkey server_key;
  Cert server_cert;
};

TestCertificates::TestCertificates(const std::filesystem::path& ca_file)
    : keys_(std::make_unique<Keys>()) {
  Pkey ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Tavrine Test CA", 1, nullptr, ca_key.get());
  keys_->server_key = new_key();
  keys_->server_cert = new_cert(keys_->server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());

  std::FILE* f = std::fopen(ca_file.c_str(), "w");
  check(f != nullptr, "ca.pem");
  PEM_write_X509(f, ca.get());
  std::fclose(f);
}

TestCertificates::~TestCertificates() = default;

bool TestCertificates::use_in(SSL_CTX* ctx) const {
  // Certificate first: OpenSSL checks the key against the one already loaded. The context takes
  // its own references, so this object may go away afterwards.
  return SSL_CTX_use_certificate(ctx, keys_->server_cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, keys_->server_key.get()) == 1;
}

}  // namespace tavrine::peers
