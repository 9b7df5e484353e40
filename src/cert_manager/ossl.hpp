#pragma once
// Internal to the cert_manager layer: owners for the OpenSSL handles it uses and the PEM
// reading every file operation shares. Not included by other layers.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::cert::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Name = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;

// The reason of the oldest queued OpenSSL error ("no start line", ...), clearing the queue.
std::string error_text();

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Every PEM block of `text` in order; text between blocks is skipped. Error: the decoder's
// reason for a malformed block.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text);

// The first PEM block of `text`. Error: the decoder's reason, or that there is none.
std::expected<PemBlock, std::string> first_pem_block(std::string_view text);

// `der` as PEM with the given label, 64-character lines and "\n" endings.
std::string pem_encode(std::string_view label, std::string_view der);

std::array<std::uint8_t, 32> sha256(std::string_view data);

// The DER SubjectPublicKeyInfo as the structure holds it.
std::string spki_der(const X509_PUBKEY* spki);

}  // namespace qvx::cert::ossl
