#pragma once
// The two AES-256-GCM keys of one relay stream, one per direction, derived from the stream's
// ML-KEM-768 shared secret. Their key schedules are expanded once, here, and reused for every
// frame of the stream.
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/aes_gcm.hpp"

namespace qvx::bridge {

inline constexpr std::string_view c2s_label = "quorvex-relay/v1/c2s";
inline constexpr std::string_view s2c_label = "quorvex-relay/v1/s2c";

using SharedSecretView = std::span<const std::uint8_t, 32>;

// Keys as one side of the stream holds them: `send` seals what this side writes, `recv` opens
// what it reads.
struct RelayKeys {
  crypto::AesGcmSealer send;
  crypto::AesGcmOpener recv;
};

// The client's keys: send = SHA-256(c2s label || secret), recv = SHA-256(s2c label || secret).
RelayKeys derive_relay_keys(SharedSecretView shared_secret);

// The hub's keys for the same secret: it sends with the s2c key and reads with the c2s key.
RelayKeys derive_hub_relay_keys(SharedSecretView shared_secret);

}  // namespace qvx::bridge
