#pragma once
// Argon2id as the host keys use it. Internal to the hardware layer and its benchmark.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "hardware/root_of_trust.hpp"

namespace qvx::hardware::kdf {

struct Params {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::string_view password_label;  // the 23-byte built-in label
};

// Argon2id v1.3 with a 32-byte tag, no secret and no associated data, the lanes computed on
// the configured number of threads. Error: Argon2's own text.
std::expected<HostKey, std::string> argon2id(std::span<const std::uint8_t> password,
                                             std::span<const std::uint8_t> salt,
                                             std::uint32_t memory_kib, std::uint32_t passes,
                                             std::uint32_t lanes);

// Salt = SHA3-384(salt_material), password = first 32 bytes of SHA3-384(label), Argon2id v1.3
// with 4 lanes and a 32-byte tag. Error: Argon2's own text.
std::expected<HostKey, std::string> derive(const Params& params, std::string_view salt_material);

// Threads computing the 4 lanes (4 by default). The output does not depend on it; the
// benchmark compares 1 and 4.
void set_lane_threads(std::uint32_t threads);

}  // namespace qvx::hardware::kdf
