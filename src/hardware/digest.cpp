/*
 * Thin forwarders from the hardware namespace to the crypto library's SHA-256 and SHA3-384,
 * returning each digest by value.
 */
#include "hardware/digest.hpp"

#include "crypto/hash.hpp"

namespace qvx::hardware {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) { return crypto::sha256(data); }

std::array<std::uint8_t, 48> sha3_384(std::span<const std::uint8_t> data) { return crypto::sha3_384(data); }

}  // namespace qvx::hardware
