#pragma once
// The hub's half of a relay opening, after hub_kex: read the client's request frame and
// answer with a status frame. Used by the lab hub and by tests that play the hub.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "bridge/kex.hpp"
#include "bridge/relay_request.hpp"
#include "crypto/aes_gcm.hpp"
#include "net/byte_stream.hpp"

namespace qvx::bridge {

// Reads and decodes the request frame within `deadline`. Errors: "relay request: TIMEOUT",
// "relay request: stream ended before the request", "relay request: {}" with a frame or
// decoding error.
asio::awaitable<std::expected<RelayRequest, std::string>> read_relay_request(
    net::ByteStream& in, crypto::AesGcmOpener& key, Duration deadline = kex_read_deadline);

// Writes the one-byte status frame (0 grants; see relay_status_code for refusals).
asio::awaitable<std::expected<void, std::string>> write_relay_status(net::ByteStream& out,
                                                                     crypto::AesGcmSealer& key,
                                                                     std::uint8_t status);

}  // namespace qvx::bridge
