#pragma once
// The two digests the identity layer needs.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qvx::hardware {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 48> sha3_384(std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qvx::hardware
