#pragma once
// A certificate authority made for one test server alone, and a certificate it
// signed for 127.0.0.1 (P-256, valid for a day).
#include <openssl/types.h>

#include <filesystem>
#include <memory>

namespace tavrine::peers {

class TestCertificates {
 public:
  // Writes the CA certificate to ca_file (PEM).
  explicit TestCertificates(const std::filesystem::path& ca_file);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // Puts the server certificate and its key into a server context (which takes
  // references of its own); false when OpenSSL refuses them.
  bool use_in(SSL_CTX* ctx) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace tavrine::peers
