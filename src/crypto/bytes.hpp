#pragma once
// Byte views and secret buffers shared by the crypto wrappers and their callers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvx::crypto {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites `buf` with zeros in a way the optimiser cannot drop.
void wipe(std::span<std::uint8_t> buf) noexcept;

// A fixed-size secret (seed, shared secret, decapsulation key) that is wiped when it goes out
// of scope, so key material does not linger in freed stack or heap memory.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(bytes); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  operator std::span<std::uint8_t, N>() { return bytes; }
  operator std::span<const std::uint8_t, N>() const { return bytes; }
  operator std::span<std::uint8_t>() { return bytes; }
  operator ByteView() const { return bytes; }
};

}  // namespace qvx::crypto
