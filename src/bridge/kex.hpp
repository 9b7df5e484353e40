#pragma once
// The key exchange that opens every relay stream: the client sends the tag "QVXLKEM1" and a
// fresh ML-KEM-768 encapsulation key (1184 bytes); the hub answers with the same tag and its
// ciphertext (1088 bytes). No length prefixes, no framing; frames follow directly.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/relay_keys.hpp"
#include "bridge/stream_io.hpp"
#include "net/byte_stream.hpp"

namespace qvx::bridge {

inline constexpr std::string_view kex_tag = "QVXLKEM1";

// Each of the exchange's reads must complete within this time from its start.
inline constexpr Duration kex_read_deadline = std::chrono::seconds(10);

// The client's side. A new key pair is generated (before anything is written) and dropped at
// the end. On success the stream is positioned just after the ciphertext. Errors:
// "relay kex: send tag: {}", "relay kex: send ek: {}", "relay kex: read tag TIMEOUT",
// "relay kex: read tag: {}", "relay kex: peer speaks a different KEX (tag {}); hub and client
// must both run ML-KEM-768", "relay kex: read ct TIMEOUT", "relay kex: read ct: {}". After an
// error the stream must be dropped. A tampered ciphertext is not detected here: it yields
// unrelated keys, and the first frame fails authentication.
asio::awaitable<std::expected<RelayKeys, std::string>> client_kex(
    net::ByteStream& stream, Duration read_deadline = kex_read_deadline);

// The hub's side: reads and checks the tag, reads the encapsulation key and checks it
// (modulus check), encapsulates against it, answers with the tag and the ciphertext. Returns
// the hub's keys (send = s2c, recv = c2s). Errors: "relay kex: read tag TIMEOUT",
// "relay kex: read tag: {}", the different-KEX text, "relay kex: read ek TIMEOUT",
// "relay kex: read ek: {}", "relay kex: invalid encapsulation key", "relay kex: send tag: {}",
// "relay kex: send ct: {}".
asio::awaitable<std::expected<RelayKeys, std::string>> hub_kex(
    net::ByteStream& stream, Duration read_deadline = kex_read_deadline);

}  // namespace qvx::bridge
