#include "enroll/test_identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <memory>

#include "util/console.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace qvx::testing {
namespace {

namespace fs = std::filesystem;
using client::enroll::EnrollIdentity;

// Adapts an OpenSSL free function into a unique_ptr deleter. Because it is templated on the
// function itself, the deleter carries no state.
template <auto Fn>
struct Free {
  template <typename T>
  void operator()(T* p) const { Fn(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Req = std::unique_ptr<X509_REQ, Free<X509_REQ_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using Exts = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION)* s) {
                               // pop_free frees every extension as well as the stack, so the SAN
                               // pushed in generate is released with it.
                               sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                             })>;

// A read-only memory BIO over the caller's bytes; the string must outlive the BIO.
Bio mem(std::string_view s) { return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }
// Copies the BIO's buffered bytes; p points into memory the BIO still owns.
std::string text_of(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// SHA-256 of the DER SubjectPublicKeyInfo, in hex: 32 bytes give 64 characters. Returns empty if
// the key cannot be encoded.
std::string spki_hex(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return {};
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), digest, &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return util::to_hex({digest, n});
}

// The raw DER SubjectPublicKeyInfo, compared byte for byte in matches.
std::string spki_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::expected<std::string, std::string> generate(const fs::path& dir, const std::string& vid) {
  PKey key(EVP_EC_gen("P-256"));
  Req req(X509_REQ_new());
  if (!key || !req) return std::unexpected(std::string("key generation failed"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(vid.data()),
                             static_cast<int>(vid.size()), -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  Exts exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  sk_X509_EXTENSION_push(exts.get(), san);
  X509_REQ_add_extensions(req.get(), exts.get());
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return std::unexpected(std::string("CSR signing failed"));

  Bio kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509_REQ(cb.get(), req.get());
  std::string csr = text_of(cb.get());
  // Files are written only after both PEMs exist, so a key or signing failure leaves the directory
  // untouched.
  if (auto ok = util::create_dirs(dir); !ok) return std::unexpected(util::error_text(ok.error()));
  ::chmod(dir.c_str(), 0700);
  if (auto ok = util::write_file(dir / "node.key", text_of(kb.get()), 0600); !ok)
    return std::unexpected(util::error_text(ok.error()));
  // The CSR is public (0644), while the key above is 0600.
  if (auto ok = util::write_file(dir / "node.csr", csr, 0644); !ok) return std::unexpected(util::error_text(ok.error()));
  util::print_err(fmt::format("[MeshNode] ✅ CSR generated for VID={}\n", vid));
  return csr;
}

// Returns the first CommonName entry's bytes as stored, without charset conversion.
std::expected<std::string, std::string> csr_common_name(const std::string& csr_pem) {
  auto b = mem(csr_pem);
  Req req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) return std::unexpected(std::string("cannot parse CSR PEM"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return std::unexpected(std::string("CSR has no CommonName"));
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::expected<EnrollIdentity, std::string> prepare(const fs::path& dir) {
  std::string csr;
  std::string vid = kTestVid;
  auto stored = util::read_file(dir / "node.csr");
  // If either file is missing, a new key and CSR are written over whatever exists; for example,
  // node.key without node.csr regenerates both.
  if (!fs::exists(dir / "node.key") || !stored) {
    auto made = generate(dir, vid);
    if (!made) return std::unexpected(made.error());
    csr = *made;
  } else {
    csr = *stored;
    auto cn = csr_common_name(csr);
    if (!cn) return std::unexpected(cn.error());
    vid = *cn;
  }
  // An empty fingerprint means the CSR could not be parsed, whether it was just generated or read
  // from disk.
  std::string fp = csr_spki_fingerprint(csr);
  if (fp.empty()) return std::unexpected(std::string("cannot parse CSR"));
  return EnrollIdentity{.vid = vid, .tier = "SILVER", .csr_pem = csr, .spki_fingerprint = fp};
}

std::expected<void, std::string> matches(std::string_view cert_pem, std::string_view key_pem) {
  auto kb = mem(key_pem);
  PKey key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(std::string("cannot parse local node key: unreadable PEM"));
  auto cb = mem(cert_pem);
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  // Clears OpenSSL's error queue after the certificate parse, so a parse error left queued there
  // cannot surface in a later OpenSSL call.
  ERR_clear_error();
  if (!cert) return std::unexpected(std::string("cert pem: no certificate"));
  // Compares the DER encoding of the certificate's public key with that of the private key's
  // public half.
  if (spki_der(X509_get0_pubkey(cert.get())) != spki_der(key.get()))
    return std::unexpected(std::string(
        "hub returned a node certificate whose public key does not match the local private key — refusing to install"));
  return {};
}

std::expected<void, std::string> install(const fs::path& dir, std::string_view cert, std::string_view key,
                                         std::string_view ca) {
  // Writes node.crt, node.key and ca.crt in that order and stops at the first failure, leaving
  // earlier files already written.
  for (auto [name, text, mode] : {std::tuple{"node.crt", cert, 0644}, std::tuple{"node.key", key, 0600},
                                  std::tuple{"ca.crt", ca, 0644}})
    if (auto ok = util::write_file(dir / name, text, static_cast<mode_t>(mode)); !ok)
      return std::unexpected(util::error_text(ok.error()));
  util::print_err("[MeshNode] ✅ Mesh node certificate installed\n");
  return {};
}

}  // namespace

// Returns an empty string for an unparsable CSR; callers treat empty as failure.
std::string csr_spki_fingerprint(const std::string& csr_pem) {
  auto b = mem(csr_pem);
  Req req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) return {};
  return spki_hex(X509_REQ_get0_pubkey(req.get()));
}

client::enroll::IdentityOps test_identity_ops() {
  client::enroll::IdentityOps ops;
  ops.prepare_identity = prepare;
  // Requires all three files, so a certificate and key without a CA do not count as enrolled.
  ops.is_enrolled = [](const fs::path& dir) {
    return fs::exists(dir / "node.crt") && fs::exists(dir / "node.key") && fs::exists(dir / "ca.crt");
  };
  ops.read_node_key = [](const fs::path& dir) -> std::expected<std::string, std::string> {
    auto k = util::read_file(dir / "node.key");
    if (!k) return std::unexpected(util::error_text(k.error()));
    return *k;
  };
  ops.check_certificate_matches_key = matches;
  ops.install_node_certificate = install;
  return ops;
}

}  // namespace qvx::testing
