/*
 * Builds the hub's P-256 keys and X.509 certificates with OpenSSL and exchanges them as PEM text.
 * Each public function parses its PEM inputs, makes a certificate with new_cert and sets the
 * issuer. It then adds extensions through add_ext and signs with SHA-256 before converting back to
 * PEM. OpenSSL objects live in unique_ptr aliases whose deleters call the matching free function,
 * so error returns release them. Failures carry ossl_error's text; a broken digest or random
 * source aborts the process.
 */
#include "labhub/pki.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>

#include "util/hex.hpp"

namespace qvx::labhub {
namespace {

// Wraps an OpenSSL free function as a unique_ptr deleter, so each alias below frees its object
// with the matching call.
template <auto Fn>
struct Free {
  template <typename T>
  void operator()(T* p) const { Fn(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using ExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION)* s) {
                                   // pop_free releases every extension in the stack and then the
                                   // stack itself.
                                   sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                                 })>;
using Serial = std::unique_ptr<BIGNUM, Free<BN_free>>;

// The reason OpenSSL left on its error queue, or `fallback`.
std::string ossl_error(std::string_view what) {
  // Takes the oldest queued error, then empties the queue so stale entries never reach a later
  // message; with an empty queue, only `what` is returned.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// The BIO reads the caller's buffer in place, so the text must outlive the returned BIO.
Bio mem_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string bio_text(BIO* b) {
  char* data = nullptr;
  // Copies the memory BIO's contents out, since the data pointer belongs to the BIO and dies with
  // it.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::expected<PKey, std::string> new_p256_key() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(ossl_error("cannot generate a P-256 key"));
  return key;
}

std::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  // The key is written as unencrypted PEM: no cipher and no passphrase.
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(ossl_error("cannot write key PEM"));
  return bio_text(b.get());
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) return std::unexpected(ossl_error("cannot write certificate PEM"));
  return bio_text(b.get());
}

std::expected<PKey, std::string> read_key(std::string_view pem) {
  auto b = mem_bio(pem);
  PKey key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(ossl_error("cannot read private key"));
  return key;
}

std::expected<Cert, std::string> read_cert(std::string_view pem) {
  auto b = mem_bio(pem);
  Cert cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(ossl_error("cannot read certificate"));
  return cert;
}

std::expected<Req, std::string> read_csr(std::string_view pem) {
  auto b = mem_bio(pem);
  Req req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) return std::unexpected(ossl_error("cannot parse CSR"));
  return req;
}

std::string sha256_hex(const unsigned char* data, std::size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failing digest aborts instead of returning an empty fingerprint.
  if (EVP_Digest(data, len, digest, &n, EVP_sha256(), nullptr) != 1) std::abort();
  return util::to_hex({digest, n});
}

// A certificate with a random serial, the subject CN and a validity from a few minutes ago (to
// absorb clock skew between lab machines) to `days` ahead.
std::expected<Cert, std::string> new_cert(const std::string& cn, EVP_PKEY* subject_key, std::uint32_t days) {
  // The certificate is returned unsigned, without issuer or extensions; each caller in this file
  // sets the issuer, adds its extensions and signs.
  Cert cert(X509_new());
  if (!cert) return std::unexpected(ossl_error("X509_new"));
  auto serial_bytes = random_bytes(16);
  serial_bytes[0] &= 0x7f;  // a positive INTEGER
  Serial serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 is the zero-based encoding of X.509 v3. Validity runs from 300 seconds before now to
  // days times 86400 seconds ahead, so 365 days gives 31,536,000 seconds. The CN is added as UTF-8
  // with its explicit length.
  bool ok = serial && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400) != nullptr &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()),
                                       -1, 0) == 1 &&
            X509_set_pubkey(cert.get(), subject_key) == 1;
  if (!ok) return std::unexpected(ossl_error("cannot build certificate"));
  return cert;
}

std::expected<void, std::string> add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No config database is used. The context names the issuer and subject, so values such as "hash"
  // and "keyid:always" can read their keys.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // X509_add_ext adds a copy, so the built extension is freed by Ext when this returns.
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return std::unexpected(ossl_error(fmt::format("cannot add extension {}", OBJ_nid2sn(nid))));
  return {};
}

std::string san_text(const CertProfile& p) {
  std::vector<std::string> names;
  for (const auto& d : p.dns_names) names.push_back(fmt::format("DNS:{}", d));
  for (const auto& ip : p.ip_addresses) names.push_back(fmt::format("IP:{}", ip));
  return fmt::format("{}", fmt::join(names, ","));
}

std::expected<void, std::string> leaf_extensions(X509* cert, X509* issuer, const CertProfile& p) {
  struct E {
    int nid;
    std::string value;
  };
  // Leaf extensions mark the certificate as not a CA, allow signature use only, and choose
  // serverAuth or clientAuth by the profile's server flag.
  std::vector<E> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, p.server ? "serverAuth" : "clientAuth"},
                         {NID_subject_key_identifier, "hash"}};
  // A self-signed leaf passes itself as issuer and so gets no authority key identifier.
  if (issuer != cert) exts.push_back({NID_authority_key_identifier, "keyid:always"});
  if (auto san = san_text(p); !san.empty()) exts.push_back({NID_subject_alt_name, san});
  for (const auto& e : exts)
    if (auto ok = add_ext(cert, issuer, e.nid, e.value); !ok) return ok;
  return {};
}

std::expected<void, std::string> sign(X509* cert, EVP_PKEY* key) {
  // X509_sign returns the signature size, so zero or less means failure.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return std::unexpected(ossl_error("cannot sign certificate"));
  return {};
}

std::expected<KeyAndCert, std::string> to_pems(EVP_PKEY* key, X509* cert) {
  auto k = key_pem(key);
  if (!k) return std::unexpected(k.error());
  auto c = cert_pem(cert);
  if (!c) return std::unexpected(c.error());
  return KeyAndCert{std::move(*k), std::move(*c)};
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Unfilled bytes are never returned: a failing random source ends the process.
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fputs("quorvex-labhub: the random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::expected<KeyAndCert, std::string> make_ca(const std::string& common_name, std::uint32_t days) {
  auto key = new_p256_key();
  if (!key) return std::unexpected(key.error());
  auto cert = new_cert(common_name, key->get(), days);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  // Self-signed: the issuer equals the subject, and the extensions pass the certificate as its own
  // issuer.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return std::unexpected(ossl_error("issuer name"));
  // CA:TRUE carries no path length limit, and key usage is limited to signing certificates and
  // CRLs.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}})
    if (auto ok = add_ext(c, c, nid, value); !ok) return std::unexpected(ok.error());
  if (auto ok = sign(c, key->get()); !ok) return std::unexpected(ok.error());
  return to_pems(key->get(), c);
}

std::expected<KeyAndCert, std::string> issue_server_cert(const CertProfile& profile, const KeyAndCert& ca) {
  // Parses the CA's PEMs, generates a fresh key for the subject and signs with the CA key; the
  // returned pair holds the new key, not the CA's.
  auto ca_key = read_key(ca.key_pem);
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca_cert = read_cert(ca.cert_pem);
  if (!ca_cert) return std::unexpected(ca_cert.error());
  auto key = new_p256_key();
  if (!key) return std::unexpected(key.error());
  auto cert = new_cert(profile.common_name, key->get(), profile.days);
  if (!cert) return std::unexpected(cert.error());
  if (X509_set_issuer_name(cert->get(), X509_get_subject_name(ca_cert->get())) != 1)
    return std::unexpected(ossl_error("issuer name"));
  if (auto ok = leaf_extensions(cert->get(), ca_cert->get(), profile); !ok) return std::unexpected(ok.error());
  if (auto ok = sign(cert->get(), ca_key->get()); !ok) return std::unexpected(ok.error());
  return to_pems(key->get(), cert->get());
}

std::expected<KeyAndCert, std::string> make_self_signed(const CertProfile& profile) {
  // Follows the same steps as issue_server_cert, but the certificate is signed with its own fresh
  // key.
  auto key = new_p256_key();
  if (!key) return std::unexpected(key.error());
  auto cert = new_cert(profile.common_name, key->get(), profile.days);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return std::unexpected(ossl_error("issuer name"));
  if (auto ok = leaf_extensions(c, c, profile); !ok) return std::unexpected(ok.error());
  if (auto ok = sign(c, key->get()); !ok) return std::unexpected(ok.error());
  return to_pems(key->get(), c);
}

std::expected<CsrFacts, std::string> inspect_csr(std::string_view csr_pem) {
  auto req = read_csr(csr_pem);
  if (!req) return std::unexpected(req.error());
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req->get());
  if (!pub) return std::unexpected(ossl_error("CSR has no public key"));
  // Verifying with the CSR's own key shows that the requester holds the matching private key.
  if (X509_REQ_verify(req->get(), pub) != 1) return std::unexpected(ossl_error("CSR signature does not verify"));
  CsrFacts facts;
  X509_NAME* subject = X509_REQ_get_subject_name(req->get());
  // Starting at -1 finds the first CommonName entry; any later ones are ignored.
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return std::unexpected(std::string("CSR has no CommonName"));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the converted text, which is freed after copying; a negative
  // length means the entry could not be converted.
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
  if (n < 0) return std::unexpected(ossl_error("CSR CommonName is not text"));
  facts.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  unsigned char* der = nullptr;
  // The fingerprint is SHA-256 over the DER SubjectPublicKeyInfo, the value handle_enroll passes
  // to redeem.
  int len = i2d_PUBKEY(pub, &der);
  if (len <= 0) return std::unexpected(ossl_error("cannot encode the CSR's public key"));
  facts.spki_fingerprint = sha256_hex(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return facts;
}

std::expected<std::string, std::string> sign_node_csr(std::string_view csr_pem, const KeyAndCert& ca,
                                                      std::uint32_t days) {
  // inspect_csr verifies the signature and reads the CN, and the CSR is parsed again here for its
  // key and extensions. An empty CN is refused because it becomes the certificate's subject.
  auto facts = inspect_csr(csr_pem);
  if (!facts) return std::unexpected(facts.error());
  if (facts->common_name.empty()) return std::unexpected(std::string("CSR CommonName is empty"));
  auto req = read_csr(csr_pem);
  if (!req) return std::unexpected(req.error());
  auto ca_key = read_key(ca.key_pem);
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca_cert = read_cert(ca.cert_pem);
  if (!ca_cert) return std::unexpected(ca_cert.error());

  // The certificate carries the public key verified above and the CSR's CN as its subject.
  auto cert = new_cert(facts->common_name, X509_REQ_get0_pubkey(req->get()), days);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(ca_cert->get())) != 1)
    return std::unexpected(ossl_error("issuer name"));
  // Node certificates allow both client and server TLS use and name the CA's key through the
  // authority key identifier, taken from the CA certificate passed as issuer.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "clientAuth,serverAuth"},
                            std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}})
    if (auto ok = add_ext(c, ca_cert->get(), nid, value); !ok) return std::unexpected(ok.error());

  // The node's own names travel with it: the SAN it asked for is the SAN it gets.
  ExtStack requested(X509_REQ_get_extensions(req->get()));
  // Only the subjectAltName extension is copied from the request; any other requested extension is
  // dropped. A CSR without extensions gives a null stack and copies nothing.
  for (int i = 0; requested && i < sk_X509_EXTENSION_num(requested.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(requested.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    if (X509_add_ext(c, ext, -1) != 1) return std::unexpected(ossl_error("cannot copy the CSR's SAN"));
  }
  if (auto ok = sign(c, ca_key->get()); !ok) return std::unexpected(ok.error());
  return cert_pem(c);
}

std::expected<std::string, std::string> cert_fingerprint(std::string_view pem) {
  auto cert = read_cert(pem);
  if (!cert) return std::unexpected(cert.error());
  unsigned char* der = nullptr;
  // Hashes the whole DER certificate with SHA-256; init prints this value for the CA as ca_fp.
  int len = i2d_X509(cert->get(), &der);
  if (len <= 0) return std::unexpected(ossl_error("cannot encode certificate"));
  std::string fp = sha256_hex(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return fp;
}

}  // namespace qvx::labhub
