#pragma once
// A small certificate authority for the tests, written with OpenSSL directly so the layer under
// test is checked against an independent construction.
#include <chrono>
#include <optional>
#include <string>

namespace qvx::testing {

// A fresh private key as PKCS#8 PEM: "ec-p256", "ec-p384", "ed25519" or "rsa".
std::string make_key_pem(const std::string& kind = "ec-p256");

struct CertOptions {
  std::optional<std::string> cn;  // no CN attribute when empty
  std::int64_t not_before = 1772874300;  // 2026-03-07 09:05:00 UTC
  std::int64_t not_after = 1804410300;   // 2027-03-07 09:05:00 UTC
};

class TestCa {
 public:
  TestCa();
  const std::string& cert_pem() const { return cert_pem_; }
  // A certificate for the public key of `key_pem` (a private key PEM), signed by this CA.
  std::string issue(const std::string& key_pem, const CertOptions& opts = {}) const;

 private:
  std::string key_pem_;
  std::string cert_pem_;
};

// DER of the first PEM block of `pem`.
std::string pem_to_der(const std::string& pem);
std::string sha256_hex(const std::string& data);

}  // namespace qvx::testing
