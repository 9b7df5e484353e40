#pragma once
// The lab hub's certificate work on OpenSSL: keys, the mesh CA, the relay and dashboard
// certificates, signing node CSRs. Everything crosses this seam as PEM text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::labhub {

struct KeyAndCert {
  std::string key_pem;   // PKCS#8 "PRIVATE KEY"
  std::string cert_pem;  // "CERTIFICATE"
};

// What a certificate says about its subject.
struct CertProfile {
  std::string common_name;
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};
  bool server = true;  // serverAuth, else clientAuth
  std::uint32_t days = 825;
};

// A new ECDSA P-256 CA: self-signed, CA:TRUE, keyCertSign.
std::expected<KeyAndCert, std::string> make_ca(const std::string& common_name, std::uint32_t days);

// A new ECDSA P-256 key and a certificate for it signed by the CA.
std::expected<KeyAndCert, std::string> issue_server_cert(const CertProfile& profile, const KeyAndCert& ca);

// A new ECDSA P-256 key and a certificate signed by that key itself.
std::expected<KeyAndCert, std::string> make_self_signed(const CertProfile& profile);

struct CsrFacts {
  std::string common_name;       // the VID for a node
  std::string spki_fingerprint;  // lower-case hex SHA-256 of the DER SubjectPublicKeyInfo
};

// Parses a PEM CSR and checks its self-signature.
std::expected<CsrFacts, std::string> inspect_csr(std::string_view csr_pem);

// Signs a node CSR: subject CN = the CSR's CN, the CSR's Subject Alternative Name copied, the
// CSR's public key, clientAuth and serverAuth. Returns the certificate PEM.
std::expected<std::string, std::string> sign_node_csr(std::string_view csr_pem, const KeyAndCert& ca,
                                                      std::uint32_t days);

// Lower-case hex SHA-256 of the DER of the first certificate in `cert_pem`: the CA pin.
std::expected<std::string, std::string> cert_fingerprint(std::string_view cert_pem);

// `n` bytes from the operating system's random source; aborts when it fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);

}  // namespace qvx::labhub
