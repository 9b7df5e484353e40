#pragma once
// What a QUIC endpoint needs to know about its identity and its connections. Plain values, so
// the certificate layer can hand credentials over without any TLS library in its headers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qvx::quic {

struct Credentials {
  std::string chain_pem;    // our certificate chain, end-entity certificate first
  std::string key_pem;      // the private key of the end-entity certificate (PKCS#8 PEM)
  std::string anchors_pem;  // every certificate trusted to sign the peer's chain
};

struct TransportSettings {
  // Zero keeps the transport's default: no idle timeout, no keep-alive PINGs.
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds keep_alive{0};
  // The tunnel opens one stream per relay; a thousand relays at once must fit.
  std::uint64_t max_streams_bidi = 4096;
  // Flow-control windows (initial values; ngtcp2 grows each up to twice as much). Large enough
  // that a loopback bulk transfer is never window-bound.
  std::uint64_t connection_window = 16u << 20;
  std::uint64_t stream_window = 4u << 20;
  // Bytes a stream writer may have queued but not yet acknowledged before `write` waits.
  std::size_t stream_send_buffer = 2u << 20;
};

struct ClientConfig {
  Credentials credentials;
  std::string alpn;  // the one application protocol offered; the server must select it
  TransportSettings transport;
};

struct ServerConfig {
  Credentials credentials;  // clients must present a chain that verifies against its anchors
  std::string alpn;         // the one application protocol accepted; others are refused
  TransportSettings transport;
};

}  // namespace qvx::quic
