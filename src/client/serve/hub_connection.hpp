#pragma once
// The client's QUIC endpoint and its one connection to the hub's relay: credentials, resolution,
// a bounded handshake, and the hub certificate pin (trust on first use).
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "client/config.hpp"
#include "client/serve/watch.hpp"
#include "net/quic/config.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/endpoint.hpp"

namespace qvx::client {

inline constexpr char kMeshAlpn[] = "quorvex-mesh";
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// Reasons the client sends when it closes the hub connection (always application code 0).
namespace close_reason {
inline constexpr char kNoHubIdentity[] = "no-hub-identity";
inline constexpr char kHubIdentityChanged[] = "hub-identity-changed";
inline constexpr char kClientStop[] = "client-stop";
inline constexpr char kControlClosed[] = "control-closed";
inline constexpr char kStopped[] = "stopped";
}  // namespace close_reason

struct HubIdentityError {
  enum class Kind { NoCertificate, UnexpectedType, EmptyChain, PinMismatch };
  Kind kind;
  std::string text;
};

std::expected<asio::ip::udp::socket, std::string> bind_quic_socket(const asio::any_io_executor& ex);

// Node certificate, key and CA of the state directory; ALPN; idle 60 s; keep-alive 15 s.
std::expected<quic::ClientConfig, std::string> build_quic_client_config(const std::filesystem::path& state_dir);

std::expected<quic::Endpoint, std::string> create_hub_endpoint(asio::ip::udp::socket socket,
                                                               quic::ClientConfig config);

asio::awaitable<std::expected<void, std::string>> rebind_endpoint(quic::Endpoint& endpoint);

// An address literal is used as is; a name is looked up on the resolver's worker thread and the
// first address wins.
asio::awaitable<std::expected<asio::ip::udp::endpoint, std::string>> resolve_hub(std::string hub_relay);

struct StopRequested {};
using ConnectOutcome = std::variant<quic::Connection, std::string, StopRequested>;

// Starts a connection and waits up to `limit` for its handshake, or until `stop` fires.
asio::awaitable<ConnectOutcome> connect_hub(quic::Endpoint& endpoint, asio::ip::udp::endpoint address,
                                            std::string server_name, StopSignal stop,
                                            std::chrono::steady_clock::duration limit = kHandshakeLimit);

// SHA-256 of the hub's end-entity certificate, 64 lower-case hex digits.
std::expected<std::string, HubIdentityError> hub_fingerprint(const quic::Connection& conn);

// Accepts a matching pin; pins (prints the line, saves client.json, ignoring a failed save) when
// there is none; refuses a different one.
std::expected<void, HubIdentityError> check_hub_pin(ClientConfig& config, const std::string& fingerprint);

}  // namespace qvx::client
