/*
 * Checks that a certificate returned by the hub carries the public key of the local private key.
 * The local key signs a short-lived self-signed probe certificate for itself. Both the hub's
 * certificate and the probe then go through the same path, first PEM block to X.509 to DER
 * SubjectPublicKeyInfo, and the two DER strings are compared byte for byte. A key whose type or
 * curve probe_digest does not handle is rejected before any comparison.
 */
#include <openssl/pem.h>

#include "cert_manager/mesh_node.hpp"
#include "cert_manager/ossl.hpp"

namespace qvx::cert {
namespace {

// The digest a key signs its probe certificate with; nothing for key types a node key can
// never be. Ed25519 signs without a separate digest (null).
std::expected<const EVP_MD*, std::string> probe_digest(EVP_PKEY* key) {
  // Only Ed25519, RSA, P-256 and P-384 are handled; any other key type or curve becomes an error.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: return nullptr;
    case EVP_PKEY_RSA: return EVP_sha256();
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) == 1) {
        std::string_view g(group, len);
        // OpenSSL may report the group under its own name or under the NIST name, so both
        // spellings are matched.
        if (g == "prime256v1" || g == "P-256") return EVP_sha256();
        if (g == "secp384r1" || g == "P-384") return EVP_sha384();
      }
      return std::unexpected("unsupported elliptic curve");
    }
    default: return std::unexpected("unsupported key type");
  }
}

// A self-signed certificate for the local key with the single SAN DNS "quorvex-pair-check",
// as PEM. The certificate is never stored; only its public key is compared.
std::expected<std::string, std::string> probe_certificate(EVP_PKEY* key) {
  auto md = probe_digest(key);
  // An unsupported key type is reported as an unparseable local key.
  if (!md) return std::unexpected("cannot parse local node key: " + md.error());
  ossl::X509Ptr cert(X509_new());
  ossl::Names names(sk_GENERAL_NAME_new_null());
  ossl::Name dns(GENERAL_NAME_new());
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  // ok gathers every allocation result and the setting of the SAN text, so the handles are checked
  // once instead of after each call.
  bool ok = cert && names && dns && text && ASN1_STRING_set(text, "quorvex-pair-check", -1);
  if (ok) {
    // set0 hands text over to dns. Nulling text keeps the ASN1_IA5STRING_free below from freeing
    // it a second time.
    GENERAL_NAME_set0_value(dns.get(), GEN_DNS, text);
    text = nullptr;
    ok = sk_GENERAL_NAME_push(names.get(), dns.get()) > 0;
    // Once the push succeeds, the stack owns the name. release stops the Name wrapper from also
    // freeing it, while Names frees the stack together with its entries.
    if (ok) dns.release();
  }
  // Frees text only if it was never handed over. Freeing a null pointer does nothing.
  ASN1_IA5STRING_free(text);
  // Serial 1 and a validity of now to now + 3600 seconds. Subject and issuer are the same fixed
  // CN, so the certificate is self-signed. X509_add1_ext_i2d encodes its own copy of the SAN, so
  // names is still freed here.
  ok = ok && X509_set_version(cert.get(), X509_VERSION_3) &&
       ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) &&
       X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("quorvex-pair-check"), -1,
                                  -1, 0) &&
       X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) &&
       X509_set_pubkey(cert.get(), key) &&
       X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       X509_sign(cert.get(), key, *md) > 0;
  if (!ok) return std::unexpected("probe certificate: " + ossl::error_text());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return std::unexpected("probe certificate serialize: " + ossl::error_text());
  // The probe goes through PEM so that certificate_spki handles it the same way as the hub's
  // certificate.
  std::string pem = ossl::pem_encode("CERTIFICATE", {reinterpret_cast<char*>(der), static_cast<std::size_t>(n)});
  OPENSSL_free(der);
  return pem;
}

// The DER SubjectPublicKeyInfo of the first certificate of `pem`.
std::expected<std::string, std::string> certificate_spki(std::string_view pem) {
  // Only the first block is read; any further certificates in a chain are ignored.
  auto block = ossl::first_pem_block(pem);
  if (!block) return std::unexpected("cert pem: " + block.error());
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!cert) return std::unexpected("cert der: " + ossl::error_text());
  std::string spki = ossl::spki_der(X509_get_X509_PUBKEY(cert.get()));
  if (spki.empty()) return std::unexpected("cert der: " + ossl::error_text());
  return spki;
}

}  // namespace

std::expected<void, std::string> check_certificate_matches_key(std::string_view cert_pem,
                                                               std::string_view key_pem) {
  ossl::Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  // If the BIO could not be created, parsing is skipped and the error text reports what that
  // failure queued.
  ossl::Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected("cannot parse local node key: " + ossl::error_text());
  auto probe = probe_certificate(key.get());
  if (!probe) return std::unexpected(probe.error());
  auto hub = certificate_spki(cert_pem);
  if (!hub) return std::unexpected(hub.error());
  auto local = certificate_spki(*probe);
  if (!local) return std::unexpected(local.error());
  // The check compares the DER encodings; any differing byte is treated as a mismatch.
  if (*hub != *local)
    return std::unexpected(
        "hub returned a node certificate whose public key does not match the local private key — "
        "refusing to install");
  return {};
}

}  // namespace qvx::cert
