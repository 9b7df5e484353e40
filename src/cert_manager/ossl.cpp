/*
 * Shared OpenSSL helpers for the cert_manager layer: they turn the error queue into text, split
 * PEM text into labelled DER blocks, encode DER back to PEM, hash data, and serialize a public
 * key. Both PEM readers clear the error queue, wrap the text in a read-only memory BIO and call
 * read_one. read_one tells the normal end of input apart from a malformed block by looking at the
 * last queued error.
 */
#include "cert_manager/ossl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <optional>

#include "crypto/hash.hpp"

namespace qvx::cert::ossl {

std::string error_text() {
  unsigned long e = ERR_get_error();
  // Drops the rest of the queue so that later calls start from an empty one.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  // A code with a registered reason gives only that short text. Otherwise the full formatted error
  // is written into the 256-byte buffer, truncated if it is longer.
  if (const char* r = ERR_reason_error_string(e)) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

namespace {

// One block from `bio`; nothing at the normal end of the stream (no further BEGIN line).
std::expected<std::optional<PemBlock>, std::string> read_one(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    unsigned long e = ERR_peek_last_error();
    // Running out of BEGIN lines queues PEM_R_NO_START_LINE, which marks the clean end. Any other
    // reason means a broken block.
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::nullopt;
    }
    return std::unexpected(error_text());
  }
  // Any header lines of the block are dropped; only the label and the decoded body are kept.
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

}  // namespace

std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
  ERR_clear_error();
  // The memory BIO reads the caller's text in place, and the text outlives the BIO inside this
  // function.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(error_text());
  std::vector<PemBlock> out;
  for (;;) {
    auto b = read_one(bio.get());
    if (!b) return std::unexpected(b.error());
    // Empty text, or text without a BEGIN line, gives an empty vector rather than an error.
    if (!*b) return out;
    out.push_back(std::move(**b));
  }
}

std::expected<PemBlock, std::string> first_pem_block(std::string_view text) {
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(error_text());
  auto b = read_one(bio.get());
  if (!b) return std::unexpected(b.error());
  if (!*b) return std::unexpected("no PEM block found");
  return std::move(**b);
}

std::string pem_encode(std::string_view label, std::string_view der) {
  Bio bio(BIO_new(BIO_s_mem()));
  std::string l(label);
  // The empty header string means no header lines are written.
  if (!bio || PEM_write_bio(bio.get(), l.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0)
    std::abort();  // only a failed allocation gets here
  char* p = nullptr;
  // The data pointer refers to the BIO's own buffer, so it is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

std::array<std::uint8_t, 32> sha256(std::string_view data) { return crypto::sha256(crypto::as_bytes(data)); }

std::string spki_der(const X509_PUBKEY* spki) {
  unsigned char* der = nullptr;
  // Because der is null on entry, i2d allocates the buffer, which is freed after the copy.
  int n = i2d_X509_PUBKEY(spki, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace qvx::cert::ossl
