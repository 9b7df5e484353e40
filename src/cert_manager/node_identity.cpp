/*
 * Works out which identity the node presents and the CSR that carries it. prepare_identity first
 * gets a derived identity from the hardware layer. If a key and a stored CSR already exist, the
 * trimmed CommonName of that CSR replaces the derived vid; otherwise a new CSR is generated for
 * the derived vid. In both cases the chosen CSR text is parsed again, and the SHA-256 of its
 * public key's DER SubjectPublicKeyInfo becomes the bundle's hex fingerprint.
 */
#include <sys/stat.h>

#include "cert_manager/mesh_node.hpp"
#include "cert_manager/ossl.hpp"
#include "hardware/vid.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace qvx::cert {
namespace {

// Only the first PEM block is decoded and its label is not checked, so any DER that d2i_X509_REQ
// accepts passes.
std::expected<ossl::Req, std::string> parse_csr(std::string_view pem) {
  auto block = ossl::first_pem_block(pem);
  if (!block) return std::unexpected("cannot parse CSR PEM: " + block.error());
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  ossl::Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->der.size())));
  if (!req) return std::unexpected("cannot parse CSR: " + ossl::error_text());
  return req;
}

std::expected<std::string, std::string> csr_common_name(X509_REQ* req) {
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  // Searching from -1 finds the first CommonName entry, so if the subject holds several, the later
  // ones are ignored.
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return std::unexpected("CSR has no CommonName");
  const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                        static_cast<std::size_t>(ASN1_STRING_length(v)));
  // Only a UTF8String whose bytes are valid UTF-8 is accepted. A PrintableString CN is refused
  // even when its text is plain ASCII.
  if (ASN1_STRING_type(v) != V_ASN1_UTF8STRING || !util::is_valid_utf8(text))
    return std::unexpected("CSR CommonName is not a UTF-8 string");
  return std::string(util::trim(text));
}

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::string, std::string> read_node_key(const std::filesystem::path& state_dir) {
  auto text = util::read_file(state_dir / "node.key");
  if (!text) return std::unexpected(util::error_text(text.error()));
  return std::move(*text);
}

std::expected<IdentityBundle, std::string> prepare_identity(const std::filesystem::path& state_dir,
                                                            const std::filesystem::path& host_root) {
  auto id = hardware::derive_identity(state_dir, host_root);
  IdentityBundle b{id.vid, id.tier, {}, {}};
  std::optional<std::string> stored;
  // The stored CSR counts only when node.key also exists. A CSR without a key, or a node.csr that
  // cannot be read, leads to the else branch and a freshly generated CSR.
  if (entry_exists(state_dir / "node.key")) {
    if (auto csr = util::read_file(state_dir / "node.csr")) stored = std::move(*csr);
  }
  if (stored) {
    // Once a CSR exists the node keeps the identity written into it, even when the hardware
    // facts or the salt have changed since.
    auto req = parse_csr(*stored);
    if (!req) return std::unexpected(req.error());
    auto cn = csr_common_name(req->get());
    if (!cn) return std::unexpected(cn.error());
    b.vid = std::move(*cn);
    b.csr_pem = std::move(*stored);
  } else {
    auto pem = generate_node_csr(state_dir, id.vid);
    if (!pem) return std::unexpected(pem.error());
    b.csr_pem = std::move(*pem);
  }
  // Whichever branch ran, the fingerprint is computed from the same CSR text that goes into the
  // bundle.
  auto req = parse_csr(b.csr_pem);
  if (!req) return std::unexpected(req.error());
  std::string spki = ossl::spki_der(X509_REQ_get_X509_PUBKEY(req->get()));
  // spki_der signals failure with an empty string.
  if (spki.empty()) return std::unexpected("cannot parse CSR: " + ossl::error_text());
  b.spki_fingerprint = util::to_hex(ossl::sha256(spki));
  return b;
}

}  // namespace qvx::cert
