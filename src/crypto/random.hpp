#pragma once
// Random bytes straight from the kernel's random source. Keys and nonces are drawn here; a
// source that cannot deliver is an environment the client must not run in, so a failure prints
// one line and aborts the process instead of returning an error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qvx::crypto {

// Fills `out` completely. Never returns on failure.
void random_bytes(std::span<std::uint8_t> out) noexcept;

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace qvx::crypto
