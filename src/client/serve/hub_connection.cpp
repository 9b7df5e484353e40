/*
 * Sets up the client's QUIC side of the hub link: it binds a UDP socket on any IPv4 address with a
 * system-chosen port, builds TLS and transport settings from the state directory, creates the
 * endpoint, resolves the relay address, runs a bounded handshake, and derives and pins the hub's
 * certificate fingerprint. Each step reports failure as text or a HubIdentityError instead of
 * throwing, so the supervisor can choose to retry or stop. The endpoint is built once. Each
 * connection attempt then resolves, connects, fingerprints and checks the pin, in that order. A
 * rebind swaps the endpoint's socket for a freshly bound one.
 */
#include "client/serve/hub_connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cert_manager/mesh_node.hpp"
#include "crypto/hash.hpp"
#include "util/console.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace qvx::client {

std::expected<asio::ip::udp::socket, std::string> bind_quic_socket(const asio::any_io_executor& ex) {
  auto socket = quic::bind_udp_socket(ex, "0.0.0.0:0");
  if (!socket) return std::unexpected(fmt::format("cannot bind QUIC client socket: {}", socket.error()));
  return std::move(*socket);
}

std::expected<quic::ClientConfig, std::string> build_quic_client_config(const std::filesystem::path& dir) {
  auto creds = cert::load_tls_credentials(dir);
  if (!creds) return std::unexpected(creds.error());
  quic::ClientConfig config;
  config.credentials = {creds->certificate_chain_pem, creds->private_key_pem, creds->trust_anchors_pem};
  config.alpn = kMeshAlpn;
  // The idle timeout is four times the keep-alive interval, so a live but quiet connection sends
  // several keep-alives before it could count as idle.
  config.transport.idle_timeout = std::chrono::milliseconds(60000);
  config.transport.keep_alive = std::chrono::seconds(15);
  return config;
}

std::expected<quic::Endpoint, std::string> create_hub_endpoint(asio::ip::udp::socket socket,
                                                               quic::ClientConfig config) {
  auto ep = quic::Endpoint::client(std::move(socket), std::move(config));
  if (!ep) return std::unexpected(fmt::format("cannot create QUIC endpoint: {}", ep.error()));
  return std::move(*ep);
}

asio::awaitable<std::expected<void, std::string>> rebind_endpoint(quic::Endpoint& endpoint) {
  // The new socket is bound the same way as the first, on this coroutine's executor, and ownership
  // passes to endpoint.rebind.
  auto socket = quic::bind_udp_socket(co_await asio::this_coro::executor, "0.0.0.0:0");
  if (!socket) co_return std::unexpected(fmt::format("cannot bind rebind socket: {}", socket.error()));
  auto moved = co_await endpoint.rebind(std::move(*socket));
  if (!moved) co_return std::unexpected(fmt::format("QUIC rebind failed: {}", moved.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<asio::ip::udp::endpoint, std::string>> resolve_hub(std::string hub_relay) {
  using R = std::expected<asio::ip::udp::endpoint, std::string>;
  std::string_view text = util::trim(hub_relay);
  // Any text that parse_socket_addr accepts as a literal skips the resolver entirely.
  if (auto literal = parse_socket_addr(text))
    co_return asio::ip::udp::endpoint(literal->address(), literal->port());

  // The split is at the last colon, so "hub.example:4433" gives host "hub.example" and port
  // "4433". Text with no colon has no port to use.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    co_return R(std::unexpect, fmt::format("cannot resolve {}: invalid socket address", hub_relay));
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  // Brackets around the host are dropped, so "[hub.local]:4433" looks up hub.local.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Asio runs getaddrinfo on its own resolver thread, so no task of the runtime blocks on it.
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // numeric_service makes the port text count only as a number, never as a service name. as_tuple
  // returns the error code instead of throwing it.
  auto [ec, results] = co_await resolver.async_resolve(
      host, port, asio::ip::resolver_base::numeric_service,
      asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return R(std::unexpect, fmt::format("cannot resolve {}: {}", hub_relay, ec.message()));
  if (results.empty()) co_return R(std::unexpect, "hub relay address did not resolve");
  // Only the first result is used, whatever address family the resolver lists first.
  co_return results.begin()->endpoint();
}

asio::awaitable<ConnectOutcome> connect_hub(quic::Endpoint& endpoint, asio::ip::udp::endpoint address,
                                            std::string server_name, StopSignal stop,
                                            std::chrono::steady_clock::duration limit) {
  // The connection object exists before its handshake completes. It reaches the caller only if the
  // handshake below succeeds.
  auto conn = co_await endpoint.connect(address, std::move(server_name));
  if (!conn) co_return fmt::format("QUIC connect: {}", conn.error());
  // Kept in a local: g++ 12 destroys a coroutine temporary inside a co_await expression twice.
  auto stop_wait = wait_for_stop(std::move(stop));
  // The handshake is raced against the limit and against stop_wait, which finishes once the stop
  // value turns true or its sender goes away.
  auto done = co_await conn->handshake(limit, std::move(stop_wait));
  if (done) co_return std::move(*conn);
  // A stop becomes StopRequested, so the supervisor exits without retrying. A timeout or failure
  // becomes text, which the supervisor retries with backoff.
  switch (done.error().kind) {
    case quic::HandshakeError::Kind::Stopped: co_return StopRequested{};
    case quic::HandshakeError::Kind::TimedOut: co_return std::string("handshake with hub timed out");
    case quic::HandshakeError::Kind::Failed: break;
  }
  co_return fmt::format("handshake with hub failed: {}", done.error().text);
}

std::expected<std::string, HubIdentityError> hub_fingerprint(const quic::Connection& conn) {
  // The transport hands over the chain as DER certificates; a missing chain means the hub
  // presented none.
  auto chain = conn.peer_certificates();
  // Both refusals close the connection with code 0 before returning. The caller then only records
  // the error and waits.
  if (chain.empty()) {
    conn.close(0, close_reason::kNoHubIdentity);
    return std::unexpected(HubIdentityError{HubIdentityError::Kind::NoCertificate, "hub presented no certificate"});
  }
  if (chain.front().empty()) {
    conn.close(0, close_reason::kNoHubIdentity);
    return std::unexpected(HubIdentityError{HubIdentityError::Kind::EmptyChain, "empty hub certificate chain"});
  }
  // Only the first certificate in the chain is hashed, so a change to the rest of the chain leaves
  // the fingerprint unchanged.
  return util::to_hex(crypto::sha256(chain.front()));
}

std::expected<void, HubIdentityError> check_hub_pin(ClientConfig& config, const std::string& fingerprint) {
  // With no pin set, whatever fingerprint arrives is accepted. It becomes the pin for this process
  // and, if the save succeeds, for later runs.
  if (!config.hub_cert_fp) {
    util::print_out(fmt::format("[Client] pinned hub certificate {}…\n", util::short_id(fingerprint)));
    config.hub_cert_fp = fingerprint;
    (void)save_config(config);  // the pin holds in memory for this run either way
    return {};
  }
  // The comparison is exact text, so a stored pin must be in the same hex form that
  // hub_fingerprint produces.
  if (*config.hub_cert_fp == fingerprint) return {};
  // A mismatch does not close the connection here. The supervisor closes it with the
  // identity-changed reason.
  return std::unexpected(HubIdentityError{
      HubIdentityError::Kind::PinMismatch,
      fmt::format("hub certificate changed (pinned {}…, got {}…) — refusing; verify the hub, then remove "
                  "hub_cert_fp from client.json",
                  util::short_id(*config.hub_cert_fp), util::short_id(fingerprint))});
}

}  // namespace qvx::client
