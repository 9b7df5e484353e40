/*
 * Implements wipe for bytes.hpp and the OpenSSL helpers of evp.hpp. Each algorithm getter fetches
 * from the default library context on its first call and caches the pointer in a function-local
 * static, so every later call returns that object without another fetch. Any failed fetch or
 * allocation ends the process through fail.
 */
#include "crypto/evp.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/bytes.hpp"

namespace qvx::crypto {

void wipe(std::span<std::uint8_t> buf) noexcept { OPENSSL_cleanse(buf.data(), buf.size()); }

namespace evp {
namespace {

const EVP_MD* fetch_md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fail(name);
  return md;
}

}  // namespace

const EVP_MD* sha256() {
  // A function-local static is initialised once, even when first calls race. The fetched reference
  // is never released.
  static const EVP_MD* md = fetch_md("SHA2-256");
  return md;
}
const EVP_MD* sha3_256() {
  static const EVP_MD* md = fetch_md("SHA3-256");
  return md;
}
const EVP_MD* sha3_384() {
  static const EVP_MD* md = fetch_md("SHA3-384");
  return md;
}
const EVP_MD* sha3_512() {
  static const EVP_MD* md = fetch_md("SHA3-512");
  return md;
}
const EVP_MD* shake128() {
  static const EVP_MD* md = fetch_md("SHAKE-128");
  return md;
}
const EVP_MD* shake256() {
  static const EVP_MD* md = fetch_md("SHAKE-256");
  return md;
}
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) fail("AES-256-GCM");
    return c;
  }();
  return cipher;
}

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("EVP_MD_CTX_new");
  return ctx;
}

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("EVP_CIPHER_CTX_new");
  return ctx;
}

void fail(const char* what) noexcept {
  char reason[256] = "no OpenSSL error queued";
  // ERR_get_error pops the oldest queued error, so the reason printed is the first failure
  // recorded, not necessarily the latest.
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, reason, sizeof reason);
  std::fprintf(stderr, "fatal: OpenSSL %s failed: %s\n", what, reason);
  std::abort();
}

}  // namespace evp
}  // namespace qvx::crypto
