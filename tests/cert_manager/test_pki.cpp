/*
 * Generates keys and X.509 certificates with OpenSSL for the certificate tests. make_key_pem
 * exports a new key as PEM. TestCa builds a self-signed CA when constructed, and issue() signs
 * leaf certificates for other keys. pem_to_der and sha256_hex turn a certificate into DER bytes
 * and a hex digest. Data moves between the functions only as PEM strings, so every OpenSSL object
 * is parsed, used and freed within one call. Any OpenSSL failure aborts the whole test process
 * through check.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "util/hex.hpp"

namespace qvx::testing {
namespace {

// The helpers return plain strings and have no error channel, so any failed OpenSSL step stops the
// process instead of producing a half-built certificate.
void check(bool ok) {
  if (!ok) std::abort();
}

// The pointer still belongs to the BIO, so its bytes are copied here and the caller may free the
// BIO afterwards.
std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// Parses the first private key in the PEM without a password callback. The caller owns the
// returned key and must free it with EVP_PKEY_free.
EVP_PKEY* read_key(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  check(k != nullptr);
  return k;
}

// Ed25519 signs the message directly and takes no separate digest, so OpenSSL needs a null digest
// for it. All other key types sign with SHA-256.
const EVP_MD* digest_for(EVP_PKEY* k) {
  return EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// The ca flag only selects the serial number: 1 for the CA and 2 for every leaf. Validity comes
// from the Unix seconds in the options.
std::string make_cert(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer,
                      const CertOptions& o, bool ca) {
  X509* c = X509_new();
  check(X509_set_version(c, X509_VERSION_3));
  ASN1_INTEGER_set(X509_get_serialNumber(c), ca ? 1 : 2);
  check(ASN1_TIME_set(X509_getm_notBefore(c), o.not_before) != nullptr);
  check(ASN1_TIME_set(X509_getm_notAfter(c), o.not_after) != nullptr);
  // Without a CN the subject still gets one O attribute, so the name is never empty.
  if (o.cn)
    check(X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(o.cn->c_str()), -1, -1, 0));
  else
    check(X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("no common name"), -1, -1, 0));
  // With no issuer the certificate names itself as issuer, which makes it self-signed. Otherwise
  // the issuer certificate's subject is copied.
  check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c)));
  check(X509_set_pubkey(c, subject_key));
  // Signing comes last because the signature covers every field set above.
  check(X509_sign(c, issuer_key, digest_for(issuer_key)) > 0);
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(b, c));
  std::string out = bio_text(b);
  BIO_free(b);
  X509_free(c);
  return out;
}

}  // namespace

std::string make_key_pem(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  // Each kind is compared in turn. An unrecognised kind leaves k null, and the check below aborts.
  if (kind == "ec-p256") k = EVP_EC_gen("P-256");
  if (kind == "ec-p384") k = EVP_EC_gen("P-384");
  if (kind == "ed25519") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (kind == "rsa") k = EVP_RSA_gen(2048);
  check(k != nullptr);
  BIO* b = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted.
  check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr));
  std::string out = bio_text(b);
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

// The CA key is generated with the default kind, and the CA signs its own certificate with it. It
// is parsed once here and freed again, because the object keeps only PEM strings.
TestCa::TestCa() : key_pem_(make_key_pem()) {
  EVP_PKEY* k = read_key(key_pem_);
  cert_pem_ = make_cert(k, k, nullptr, CertOptions{"Test Mesh CA"}, true);
  EVP_PKEY_free(k);
}

// The CA key and certificate are parsed again on every call, so issue() stays const and holds no
// OpenSSL state. The CA certificate supplies only the issuer name.
std::string TestCa::issue(const std::string& key_pem, const CertOptions& opts) const {
  EVP_PKEY* subject = read_key(key_pem);
  EVP_PKEY* ca_key = read_key(key_pem_);
  BIO* b = BIO_new_mem_buf(cert_pem_.data(), static_cast<int>(cert_pem_.size()));
  X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  std::string out = make_cert(subject, ca_key, ca, opts, false);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(subject);
  return out;
}

std::string pem_to_der(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio decodes only the first block. Its name, header and body buffers are allocated by
  // OpenSSL and freed below after the body is copied.
  check(PEM_read_bio(b, &name, &header, &data, &len) == 1);
  std::string out(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(b);
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1);
  return util::to_hex({out, len});
}

}  // namespace qvx::testing
