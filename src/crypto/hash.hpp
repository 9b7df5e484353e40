#pragma once
// SHA-2 and SHA-3 digests and the SHAKE extendable-output functions. Each one-shot function
// hashes the concatenation of its parts, so callers never build a joined buffer.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "crypto/bytes.hpp"

namespace qvx::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::initializer_list<ByteView> parts);
inline Sha256Digest sha256(ByteView data) { return sha256({data}); }

std::array<std::uint8_t, 32> sha3_256(std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 48> sha3_384(std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 64> sha3_512(std::initializer_list<ByteView> parts);
inline std::array<std::uint8_t, 32> sha3_256(ByteView data) { return sha3_256({data}); }
inline std::array<std::uint8_t, 48> sha3_384(ByteView data) { return sha3_384({data}); }
inline std::array<std::uint8_t, 64> sha3_512(ByteView data) { return sha3_512({data}); }

// Fills `out` with the first out.size() bytes of SHAKE128/256 of the parts.
void shake128(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts);
void shake256(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts);

// An incremental SHAKE: absorb input, then squeeze the output in as many pieces as needed;
// the pieces concatenate to the one-shot output. Absorbing after the first squeeze is a bug.
class Xof {
 public:
  enum class Kind { shake128, shake256 };

  explicit Xof(Kind kind);
  Xof(Xof&&) noexcept;
  Xof& operator=(Xof&&) noexcept;
  ~Xof();

  // Forgets all input and output; the object is ready to absorb again.
  void reset();
  void absorb(ByteView data);
  void squeeze(std::span<std::uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qvx::crypto
