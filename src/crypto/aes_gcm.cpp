#include "crypto/aes_gcm.hpp"

#include <openssl/err.h>

#include <climits>

#include "crypto/evp.hpp"

namespace qvx::crypto {
namespace {

int int_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) evp::fail("AES-GCM message length");
  return static_cast<int>(n);
}

evp::CipherCtx keyed_ctx(GcmKey key, bool encrypt) {
  evp::CipherCtx ctx = evp::new_cipher_ctx();
  // The key schedule and the GHASH key are expanded here, once; later initialisations pass only
  // a nonce and keep them.
  evp::check(EVP_CipherInit_ex(ctx.get(), evp::aes_256_gcm(), nullptr, key.data(), nullptr,
                               encrypt ? 1 : 0),
             "EVP_CipherInit_ex(key)");
  return ctx;
}

}  // namespace

struct AesGcmSealer::Ctx {
  evp::CipherCtx ctx;
};
struct AesGcmOpener::Ctx {
  evp::CipherCtx ctx;
};

AesGcmSealer::AesGcmSealer(GcmKey key) : ctx_(new Ctx{keyed_ctx(key, true)}) {}
AesGcmSealer::AesGcmSealer(AesGcmSealer&&) noexcept = default;
AesGcmSealer& AesGcmSealer::operator=(AesGcmSealer&&) noexcept = default;
AesGcmSealer::~AesGcmSealer() = default;

void AesGcmSealer::seal(GcmNonce nonce, ByteView plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + gcm_tag_size) evp::fail("AES-GCM seal buffer size");
  EVP_CIPHER_CTX* c = ctx_->ctx.get();
  evp::check(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()), "EVP_EncryptInit_ex");
  int n = 0;
  if (!plaintext.empty())
    evp::check(EVP_EncryptUpdate(c, out.data(), &n, plaintext.data(), int_len(plaintext.size())),
               "EVP_EncryptUpdate");
  int tail = 0;
  evp::check(EVP_EncryptFinal_ex(c, out.data() + n, &tail), "EVP_EncryptFinal_ex");
  evp::check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, gcm_tag_size,
                                 out.data() + plaintext.size()),
             "EVP_CTRL_GCM_GET_TAG");
}

AesGcmOpener::AesGcmOpener(GcmKey key) : ctx_(new Ctx{keyed_ctx(key, false)}) {}
AesGcmOpener::AesGcmOpener(AesGcmOpener&&) noexcept = default;
AesGcmOpener& AesGcmOpener::operator=(AesGcmOpener&&) noexcept = default;
AesGcmOpener::~AesGcmOpener() = default;

bool AesGcmOpener::open(GcmNonce nonce, std::span<std::uint8_t> text,
                        std::span<const std::uint8_t, gcm_tag_size> tag) {
  EVP_CIPHER_CTX* c = ctx_->ctx.get();
  evp::check(EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()), "EVP_DecryptInit_ex");
  int n = 0;
  if (!text.empty())
    evp::check(EVP_DecryptUpdate(c, text.data(), &n, text.data(), int_len(text.size())),
               "EVP_DecryptUpdate");
  evp::check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, gcm_tag_size,
                                 const_cast<std::uint8_t*>(tag.data())),
             "EVP_CTRL_GCM_SET_TAG");
  // OpenSSL compares the tags in constant time. The ciphertext was decrypted in the same pass;
  // on a mismatch that text is destroyed before anyone can see it.
  int tail = 0;
  if (EVP_DecryptFinal_ex(c, text.data() + n, &tail) == 1) return true;
  ERR_clear_error();  // a failed tag check is an outcome here, not an error to keep queued
  wipe(text);
  return false;
}

}  // namespace qvx::crypto
