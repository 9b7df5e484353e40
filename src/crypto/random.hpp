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

// For values that travel in the clear and must never repeat (AES-GCM frame nonces): the same
// kernel source, drawn in batches into a per-thread buffer so that a frame does not cost a
// system call. Bytes are handed out once; a child process after fork() starts a new batch, so
// parent and child never share any. Never returns on failure.
void random_public_bytes(std::span<std::uint8_t> out) noexcept;

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace qvx::crypto
