#pragma once
// Internal to the crypto library: OpenSSL handles with owners, algorithms fetched once per
// process, and the abort path for calls that only fail on a bug or an exhausted heap.
#include <openssl/evp.h>

#include <memory>

namespace qvx::crypto::evp {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Explicitly fetched algorithms: an implicit fetch (EVP_sha3_256() and friends) searches the
// provider store on every initialisation, which dominates short hashes. Fetched on first use
// and kept for the life of the process.
const EVP_MD* sha256();
const EVP_MD* sha3_256();
const EVP_MD* sha3_384();
const EVP_MD* sha3_512();
const EVP_MD* shake128();
const EVP_MD* shake256();
const EVP_CIPHER* aes_256_gcm();

MdCtx new_md_ctx();
CipherCtx new_cipher_ctx();

// Prints which call failed with OpenSSL's reason and aborts: these calls fail only on a
// programming error or when memory is exhausted.
[[noreturn]] void fail(const char* what) noexcept;

inline void check(int ok, const char* what) noexcept {
  if (ok != 1) fail(what);
}

}  // namespace qvx::crypto::evp
