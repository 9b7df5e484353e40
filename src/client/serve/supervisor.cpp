/*
 * Runs the client's serve loop. It checks enrollment and configuration, opens the SOCKS5 listener,
 * creates the QUIC endpoint, and keeps one hub connection up until the stop signal ends it. The
 * accept loop runs as its own task and shares a SharedTunnel with the reconnect loop, which
 * publishes each accepted connection there and withdraws it when the connection is lost. Each pass
 * resolves, connects, checks the hub pin, publishes, optionally starts a TUN session and then
 * holds the connection. Transport errors retry with a doubling backoff, and identity refusals wait
 * a fixed, longer time. Shutdown closes the endpoint, clears the tunnel and waits for the accept
 * loop to finish.
 */
#include "client/serve/supervisor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <memory>

#include "cert_manager/mesh_node.hpp"
#include "client/serve/hub_connection.hpp"
#include "client/serve/shared_tunnel.hpp"
#include "client/socks5.hpp"
#include "client/status.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace qvx::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kLostConnectionPause = 500ms;
constexpr auto kIdentityRefusalPause = 30s;
// Backoff starts at 1 s and doubles after each failed wait: 1, 2, 4, 8, 16, then 30 (32 capped)
// for every later failure.
constexpr int kMaxBackoffSeconds = 30;

// A rebind failure is only reported, and the endpoint goes on with its current socket.
asio::awaitable<void> rebind_and_report(quic::Endpoint& endpoint) {
  auto r = co_await rebind_endpoint(endpoint);
  if (r)
    util::print_out("[Client] QUIC endpoint rebound to a fresh socket\n");
  else
    util::print_err(fmt::format("[Client] {}\n", r.error()));
}

// Everything the reconnect loop works with once start-up succeeded.
struct Session {
  // These references point into run_supervisor's frame, which outlives the loop because
  // run_supervisor awaits it.
  ClientConfig& config;
  StopSignal& stop;
  NetworkChangeSignal& network_change;
  std::shared_ptr<SharedTunnel> tunnel;
  quic::Endpoint& endpoint;
  const TunStarter& start_tun;
};

enum class PassEnd { next, stop };

// Waits while the tunnel is up. Ends at a lost connection (after the 500 ms pause) or a stop.
asio::awaitable<PassEnd> hold_connection(Session& s, quic::Connection conn) {
  for (;;) {
    // The || race cancels the waits that lose. Index 0 is the connection closing, 1 is any outcome
    // of the stop wait, and 2 is a network change: false when its sender is gone or the wait was
    // cancelled.
    auto event = co_await (conn.wait_closed() || s.stop.changed() || s.network_change.changed());
    switch (event.index()) {
      case 0: {
        std::string reason = std::get<0>(event).text();
        // The slot is cleared before the status save, so new SOCKS5 connections are refused
        // instead of being given the closed connection.
        s.tunnel->publish(std::nullopt);
        s.tunnel->set_status(false, fmt::format("tunnel closed: {}", reason));
        util::print_out(fmt::format("[Client] tunnel closed — reconnecting ({})\n", reason));
        // A short fixed pause before redialing. Backoff does not apply because this connection had
        // succeeded.
        bool stop = co_await sleep_or_stop(kLostConnectionPause, s.stop);
        co_return stop ? PassEnd::stop : PassEnd::next;
      }
      case 1:
        conn.close(0, close_reason::kClientStop);
        co_return PassEnd::stop;
      default:
        // A network-change sender that is gone ends the supervisor like a stop. Otherwise the
        // socket is rebound and the same connection is held.
        if (!std::get<2>(event)) {
          conn.close(0, close_reason::kControlClosed);
          co_return PassEnd::stop;
        }
        co_await rebind_and_report(s.endpoint);
    }
  }
}

asio::awaitable<void> reconnect_loop(Session& s) {
  int backoff = 1;
  // The lambda holds backoff by reference, so the doubling carries across passes. Each wait uses
  // the value before it doubles.
  auto retry_with_backoff = [&](std::string error) -> asio::awaitable<PassEnd> {
    s.tunnel->set_status(false, std::move(error));
    bool stop = co_await sleep_or_stop(std::chrono::seconds(backoff), s.stop);
    if (stop) co_return PassEnd::stop;
    backoff = std::min(2 * backoff, kMaxBackoffSeconds);
    co_return PassEnd::next;
  };

  for (;;) {
    // Checked at the top of each pass, so a stop that arrived during a failed pass takes effect
    // before another dial.
    if (s.stop.value() || s.stop.sender_gone()) co_return;
    // This catches a network change that arrived while no connection was held, such as during a
    // backoff wait. take_change marks it seen, so it is not handled twice.
    if (s.network_change.take_change()) co_await rebind_and_report(s.endpoint);

    // The relay name is resolved again on every pass, so a changed address is picked up on the
    // next reconnect.
    auto address = co_await resolve_hub(s.config.hub_relay);
    if (!address) {
      auto end = co_await retry_with_backoff(address.error());
      if (end == PassEnd::stop) co_return;
      continue;
    }
    auto outcome = co_await connect_hub(s.endpoint, *address, s.config.server_name, s.stop);
    if (std::holds_alternative<StopRequested>(outcome)) co_return;
    if (auto* error = std::get_if<std::string>(&outcome)) {
      auto end = co_await retry_with_backoff(std::move(*error));
      if (end == PassEnd::stop) co_return;
      continue;
    }
    // Both other alternatives were handled above, so this get always finds a connection.
    quic::Connection conn = std::get<quic::Connection>(std::move(outcome));

    auto fingerprint = hub_fingerprint(conn);
    // A fingerprint failure skips the pin check and takes the same refusal path. hub_fingerprint
    // has already closed the connection in that case.
    auto identity = fingerprint ? check_hub_pin(s.config, *fingerprint) : std::unexpected(fingerprint.error());
    if (!identity) {
      if (identity.error().kind == HubIdentityError::Kind::PinMismatch)
        conn.close(0, close_reason::kHubIdentityChanged);
      s.tunnel->set_status(false, identity.error().text);
      // Identity refusals wait a fixed 30 s and leave backoff as it is.
      bool stop = co_await sleep_or_stop(kIdentityRefusalPause, s.stop);
      if (stop) co_return;
      continue;
    }

    util::print_out(fmt::format("[Client] tunnel up to {} (QUIC + ML-KEM-768, mTLS)\n", s.config.hub_relay));
    // Published before the status save, so the status never reads connected while the slot is
    // still empty.
    s.tunnel->publish(conn);
    s.tunnel->set_status(true, std::nullopt);
    backoff = 1;
    // The starter receives its own copies of config and the connection handle. It is not awaited,
    // so the hold begins at once.
    if (s.config.routing_mode != RoutingMode::off && s.start_tun) s.start_tun(s.config, conn, *address);
    auto end = co_await hold_connection(s, conn);
    if (end == PassEnd::stop) co_return;
  }
}

}  // namespace

asio::awaitable<bool> sleep_or_stop(std::chrono::steady_clock::duration duration, StopSignal& stop) {
  // A stop that is already set, or whose sender is gone, returns at once without arming a timer.
  if (stop.sender_gone() || stop.value()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto r = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
  if (r.index() == 0) co_return false;
  // A false from changed() means the sender is gone or the wait was cancelled, and either ends as
  // a stop. A change that leaves the value false returns false, so the caller goes on as if it had
  // slept.
  co_return !std::get<1>(r) || stop.value();
}

asio::awaitable<std::expected<void, std::string>> run_supervisor(ClientConfig config, StopSignal stop,
                                                                 NetworkChangeSignal network_change,
                                                                 TunStarter start_tun) {
  using R = std::expected<void, std::string>;
  const auto& dir = config.dir;
  // The start-up checks run before any socket is bound, so a misconfigured client fails without
  // side effects.
  if (!cert::is_enrolled(dir)) co_return R(std::unexpect, "not enrolled — run 'quorvex-client enroll --token <token>' first");
  auto summary = cert::read_node_certificate_summary(dir);
  if (!summary) co_return R(std::unexpect, summary.error());
  if (!*summary) co_return R(std::unexpect, "cannot read the client certificate");
  const std::string vid = (*summary)->subject_cn;
  if (util::trim(config.hub_relay).empty())
    co_return R(std::unexpect, "hub relay address is not configured — re-enroll or pass --hub <ip:port>");

  auto executor = co_await asio::this_coro::executor;
  auto listener = bind_socks_listener(executor, config, vid);
  if (!listener) co_return R(std::unexpect, listener.error());

  ClientStatus status = load_status(dir);
  begin_serving(status, config, vid);
  (void)save_status(status, dir);
  auto tunnel = std::make_shared<SharedTunnel>(std::move(status), dir);

  // The accept loop ends when the supervisor says so; `done` reports that it has.
  auto [listener_stop_tx, listener_stop] = Watch<bool>::make(false);
  // Capacity 1 lets the completion handler's try_send succeed even before anyone waits on the
  // channel.
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, int)>>(executor, 1);
  asio::co_spawn(executor, accept_loop(std::move(*listener), tunnel, listener_stop),
                 [done](std::exception_ptr) { done->try_send(asio::error_code{}, 0); });

  auto quic_config = build_quic_client_config(dir);
  // Each step runs only if the one before it succeeded, and the first error is carried through to
  // endpoint.
  auto socket = quic_config ? bind_quic_socket(executor) : std::unexpected(quic_config.error());
  auto endpoint = socket ? create_hub_endpoint(std::move(*socket), std::move(*quic_config))
                         : std::unexpected(socket.error());
  if (!endpoint) {
    // The accept loop is already running, so it is told to stop and awaited before the error is
    // returned.
    listener_stop_tx.send(true);
    co_await done->async_receive(asio::use_awaitable);
    co_return R(std::unexpect, endpoint.error());
  }

  Session session{config, stop, network_change, tunnel, *endpoint, start_tun};
  co_await reconnect_loop(session);

  // The endpoint closes first. Then the slot is cleared and the status saved as disconnected with
  // no error text.
  co_await endpoint->close(0, close_reason::kStopped);
  tunnel->publish(std::nullopt);
  tunnel->set_status(false, std::nullopt);
  listener_stop_tx.send(true);
  // The accept loop is awaited before returning, so it never outlives this frame's
  // listener_stop_tx and tunnel owner.
  co_await done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  util::print_out("[Client] stopped\n");
  co_return R{};
}

}  // namespace qvx::client
