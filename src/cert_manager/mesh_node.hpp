#pragma once
// The mesh node's credentials in the client state directory: the ECDSA P-256 key and CSR that
// carry the VID, the certificates the hub returns, and the read side the tunnel and the
// display commands use. File names: node.key, node.csr, node.crt, ca.crt.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::cert {

struct IdentityBundle {
  std::string vid;   // CN of the stored CSR, or the freshly derived VID for a new CSR
  std::string tier;  // "GOLD" or "SILVER"
  std::string csr_pem;           // exactly as stored in node.csr
  std::string spki_fingerprint;  // SHA-256 of the CSR's DER SubjectPublicKeyInfo, 64 hex
};

struct NodeCertificateSummary {
  std::string subject_cn;    // first CN of node.crt's subject, or "unknown"
  std::string issuer_label;  // always "mesh-ca"
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
  std::string ca_fingerprint;  // SHA-256 of ca.crt's first certificate, colon-separated
};

// Client identity and trust anchors for the hub connection, as PEM texts.
struct TlsCredentials {
  std::string certificate_chain_pem;  // every CERTIFICATE block of node.crt, in order
  std::string private_key_pem;        // the last PKCS#8 PRIVATE KEY block of node.key
  std::string trust_anchors_pem;      // every CERTIFICATE block of ca.crt
};

// Derives the identity of the host below `host_root` (report box printed), then creates the
// node key and CSR when missing, or reuses the stored CSR and its CN. Error: one text.
std::expected<IdentityBundle, std::string> prepare_identity(
    const std::filesystem::path& state_dir, const std::filesystem::path& host_root = "/");

// New P-256 key and CSR with CN = `vid` (SANs localhost, 127.0.0.1, ::1 and MESH_NODE_IP),
// written to node.key (0600) and node.csr; prints the three "[MeshNode]" lines. Returns the PEM.
std::expected<std::string, std::string> generate_node_csr(const std::filesystem::path& state_dir,
                                                          std::string_view vid);

// The text of node.key.
std::expected<std::string, std::string> read_node_key(const std::filesystem::path& state_dir);

// The pair check: the first certificate of `cert_pem` must carry the public key of `key_pem`.
std::expected<void, std::string> check_certificate_matches_key(std::string_view cert_pem,
                                                               std::string_view key_pem);

// Validates the three PEM texts, then writes node.crt, node.key (0600) and ca.crt unchanged.
std::expected<void, std::string> install_node_certificate(const std::filesystem::path& state_dir,
                                                          std::string_view cert_pem,
                                                          std::string_view key_pem,
                                                          std::string_view ca_pem);

// node.crt, node.key and ca.crt all exist.
bool is_enrolled(const std::filesystem::path& state_dir);

std::expected<TlsCredentials, std::string> load_tls_credentials(
    const std::filesystem::path& state_dir);

// Nothing when node.crt or ca.crt is missing.
std::expected<std::optional<NodeCertificateSummary>, std::string> read_node_certificate_summary(
    const std::filesystem::path& state_dir);

// The DER bytes of the first PEM block of `pem`. Error: the PEM reader's reason, "no PEM block
// found", or "empty PEM body".
std::expected<std::string, std::string> first_pem_block_der(std::string_view pem);

// "Mar  7 09:05:00 2026 +00:00"
std::string format_certificate_time(std::chrono::sys_seconds t);

}  // namespace qvx::cert
