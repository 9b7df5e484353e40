#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fmt/format.h>

#include "cert_manager/mesh_node.hpp"
#include "cert_manager/node_files.hpp"
#include "cert_manager/ossl.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace qvx::cert {
namespace {

using ExtStack = std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION)* s) {
                                   // Frees every extension and then the stack, so the stack
                                   // X509V3_add1_i2d creates is released on every return from
                                   // build.
                                   sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                                 })>;

std::expected<void, std::string> add_dns(GENERAL_NAMES* names, std::string_view dns) {
  ossl::Name n(GENERAL_NAME_new());
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  // s is freed by hand here because n does not own it yet; the ASN1 free functions ignore null.
  if (!n || !s || !ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()))) {
    ASN1_IA5STRING_free(s);
    return std::unexpected(ossl::error_text());
  }
  // n takes ownership of s here; after a successful push the stack owns n, hence the release.
  GENERAL_NAME_set0_value(n.get(), GEN_DNS, s);
  if (!sk_GENERAL_NAME_push(names, n.get())) return std::unexpected(ossl::error_text());
  n.release();
  return {};
}

std::expected<void, std::string> add_ip(GENERAL_NAMES* names, const unsigned char* addr, int len) {
  ossl::Name n(GENERAL_NAME_new());
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (!n || !s || !ASN1_OCTET_STRING_set(s, addr, len)) {
    ASN1_OCTET_STRING_free(s);
    return std::unexpected(ossl::error_text());
  }
  GENERAL_NAME_set0_value(n.get(), GEN_IPADD, s);
  if (!sk_GENERAL_NAME_push(names, n.get())) return std::unexpected(ossl::error_text());
  n.release();
  return {};
}

// An IP entry when the text is an IPv4 or IPv6 address, else a DNS entry with the text.
std::expected<void, std::string> add_host(GENERAL_NAMES* names, std::string_view item) {
  std::string text(item);
  unsigned char addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1) return add_ip(names, addr, 4);
  if (inet_pton(AF_INET6, text.c_str(), addr) == 1) return add_ip(names, addr, 16);
  return add_dns(names, item);
}

std::expected<ossl::Names, std::string> subject_alt_names() {
  ossl::Names names(sk_GENERAL_NAME_new_null());
  if (!names) return std::unexpected(ossl::error_text());
  for (std::string_view host : {"localhost", "127.0.0.1", "::1"}) {
    if (auto r = add_host(names.get(), host); !r) return std::unexpected(r.error());
  }
  if (const char* env = std::getenv("MESH_NODE_IP")) {
    std::string_view rest = env;
    while (true) {
      auto comma = rest.find(',');
      auto item = util::trim(rest.substr(0, comma));
      // An empty item (",," or a trailing comma) would be an empty dNSName, which no
      // certificate may carry.
      if (!item.empty()) {
        if (auto r = add_host(names.get(), item); !r) return std::unexpected(r.error());
      }
      if (comma == std::string_view::npos) break;
      // Skips the item and its comma; the last item has no comma and breaks the loop above.
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

struct KeyAndCsr {
  std::string key_pem;
  std::string csr_pem;
};

std::expected<KeyAndCsr, std::string> build(std::string_view vid) {
  ossl::Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("key generation: " + ossl::error_text());
  ossl::Req req(X509_REQ_new());
  if (!req || !X509_REQ_set_version(req.get(), X509_REQ_VERSION_1))
    return std::unexpected(ossl::error_text());
  // The CN is stored as a UTF8String as given, whatever the library's string mask prefers.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (!X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(vid.data()),
                                  static_cast<int>(vid.size()), -1, 0))
    return std::unexpected("CSR subject: " + ossl::error_text());
  if (!X509_REQ_set_pubkey(req.get(), key.get())) return std::unexpected(ossl::error_text());
  auto names = subject_alt_names();
  if (!names) return std::unexpected("CSR subject alternative names: " + names.error());
  STACK_OF(X509_EXTENSION)* raw = nullptr;
  // raw starts null, so the call allocates a new extension stack holding the encoded
  // subjectAltName.
  if (X509V3_add1_i2d(&raw, NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1)
    return std::unexpected("CSR extensions: " + ossl::error_text());
  ExtStack exts(raw);
  if (!X509_REQ_add_extensions(req.get(), exts.get()))
    return std::unexpected("CSR extensions: " + ossl::error_text());
  // Signed last, after every field and extension is in place, since later changes would not be
  // covered by the signature.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected("CSR signature: " + ossl::error_text());

  ossl::Bio csr_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  // With no cipher and no password, the key is written unencrypted as a PKCS#8 PRIVATE KEY block,
  // the label load_tls_credentials looks for.
  if (!csr_bio || !key_bio || !PEM_write_bio_X509_REQ(csr_bio.get(), req.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return std::unexpected("PEM encoding: " + ossl::error_text());
  // Copies the memory BIO's bytes, which are not null-terminated, before the BIOs are freed at
  // return.
  auto text = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<std::size_t>(n));
  };
  return KeyAndCsr{text(key_bio.get()), text(csr_bio.get())};
}

}  // namespace

std::expected<std::string, std::string> generate_node_csr(const std::filesystem::path& state_dir,
                                                          std::string_view vid) {
  // Key and CSR are built in memory first, so a build failure leaves the state directory
  // untouched.
  auto made = build(vid);
  if (!made) return std::unexpected(made.error());
  if (auto d = prepare_state_dir(state_dir); !d) return std::unexpected(d.error());
  auto key_path = state_dir / "node.key";
  auto csr_path = state_dir / "node.csr";
  // The key is written before the CSR, so a failed CSR write returns with node.key already on
  // disk.
  if (auto w = write_key_file(key_path, made->key_pem); !w) return std::unexpected(w.error());
  if (auto w = write_public_file(csr_path, made->csr_pem); !w) return std::unexpected(w.error());
  util::print_err(fmt::format("[MeshNode] ✅ CSR generated for VID={}\n", vid));
  util::print_err(fmt::format("[MeshNode]    Private key: {}\n", key_path.string()));
  util::print_err(fmt::format("[MeshNode]    CSR:         {}\n", csr_path.string()));
  return std::move(made->csr_pem);
}

}  // namespace qvx::cert
