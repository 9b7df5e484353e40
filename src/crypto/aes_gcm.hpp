#pragma once
// AES-256-GCM with the key schedule prepared once per key. A sealer and an opener are separate
// types so that one key object serves exactly one direction; per message only the nonce
// changes. Associated data is always empty (the relay frames use none).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/bytes.hpp"

namespace qvx::crypto {

inline constexpr std::size_t aes256_key_size = 32;
inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

using GcmKey = std::span<const std::uint8_t, aes256_key_size>;
using GcmNonce = std::span<const std::uint8_t, gcm_nonce_size>;

class AesGcmSealer {
 public:
  explicit AesGcmSealer(GcmKey key);
  AesGcmSealer(AesGcmSealer&&) noexcept;
  AesGcmSealer& operator=(AesGcmSealer&&) noexcept;
  ~AesGcmSealer();

  // Writes the ciphertext (plaintext.size() bytes) followed by the 16-byte tag to `out`, whose
  // size must be plaintext.size() + 16. `out` may begin at plaintext.data() (sealing in place).
  void seal(GcmNonce nonce, ByteView plaintext, std::span<std::uint8_t> out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

class AesGcmOpener {
 public:
  explicit AesGcmOpener(GcmKey key);
  AesGcmOpener(AesGcmOpener&&) noexcept;
  AesGcmOpener& operator=(AesGcmOpener&&) noexcept;
  ~AesGcmOpener();

  // Authenticates and decrypts `text` in place. Returns false when the tag does not match; the
  // buffer is then wiped, so no unauthenticated plaintext is ever left to the caller.
  [[nodiscard]] bool open(GcmNonce nonce, std::span<std::uint8_t> text,
                          std::span<const std::uint8_t, gcm_tag_size> tag);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace qvx::crypto
