#pragma once
// The node-identity operations enrollment needs, behind one seam: the command binds them to the
// node credential layer, tests to an implementation of their own.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qvx::client::enroll {

// What enrollment reads from a prepared identity.
struct EnrollIdentity {
  std::string vid;               // 64 lower-case hex characters, the CSR's Common Name
  std::string tier;              // "GOLD" or "SILVER"
  std::string csr_pem;           // exactly the text stored as node.csr
  std::string spki_fingerprint;  // lower-case hex SHA-256 of the CSR's SubjectPublicKeyInfo
};

struct IdentityOps {
  // Reuses node.key/node.csr or creates them; may print its own hardware lines.
  std::function<std::expected<EnrollIdentity, std::string>(const std::filesystem::path& dir)> prepare_identity;
  // node.crt, node.key and ca.crt all exist.
  std::function<bool(const std::filesystem::path& dir)> is_enrolled;
  // node.key as text; the error is the read error's text.
  std::function<std::expected<std::string, std::string>(const std::filesystem::path& dir)> read_node_key;
  // The certificate carries the public key of `key_pem`; never writes.
  std::function<std::expected<void, std::string>(std::string_view cert_pem, std::string_view key_pem)>
      check_certificate_matches_key;
  // Writes node.crt, node.key and ca.crt; prints its installation lines.
  std::function<std::expected<void, std::string>(const std::filesystem::path& dir, std::string_view cert_pem,
                                                 std::string_view key_pem, std::string_view ca_pem)>
      install_node_certificate;
};

}  // namespace qvx::client::enroll
