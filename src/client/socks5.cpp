#include "client/socks5.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <vector>

#include "bridge/relay_proto.hpp"
#include "client/relay_opener.hpp"
#include "client/serve/shared_tunnel.hpp"
#include "client/socks5_protocol.hpp"
#include "net/eager_task.hpp"
#include "net/tcp_now.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace qvx::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One frame per local read; well under the frame codec's 64 KiB limit.
constexpr std::size_t UP_CHUNK = 32768;

socks5::Rep rep_for(const bridge::RelayError& e) {
  using K = bridge::RelayError::Kind;
  switch (e.kind()) {
    case K::AccessDenied:
    case K::NotAllowed: return socks5::Rep::not_allowed;
    case K::Unreachable: return socks5::Rep::connection_refused;
    default: return socks5::Rep::general_failure;
  }
}

asio::awaitable<void> send_reply(tcp::socket& s, socks5::Rep rep) {
  auto bytes = socks5::reply_bytes(rep);
  (void)co_await socks5::send(s, bytes);
}

// Local → hub: each read becomes one frame; the local end of data becomes one empty frame.
asio::awaitable<void> pump_up(tcp::socket& local, net::ByteStream& stream, crypto::AesGcmSealer& key) {
  std::vector<std::uint8_t> buf(UP_CHUNK);
  bridge::FrameWriter writer(stream, key);  // one buffer, one stream write per frame
  for (;;) {
    auto [ec, n] = co_await net::read_some_now(local, asio::buffer(buf));
    if (ec == asio::error::eof) {
      (void)co_await writer.write({});
      co_return;
    }
    if (ec) co_return;
    auto sent = co_await writer.write(std::span(buf.data(), n));
    if (!sent) co_return;
  }
}

// Hub → local: whole frames written straight to the socket; the hub's end half-closes ours.
asio::awaitable<void> pump_down(tcp::socket& local, net::ByteStream& stream, crypto::AesGcmOpener& key) {
  bridge::FrameReader reader(stream, key);
  for (;;) {
    auto frame = co_await reader.read();
    if (!frame) co_return;
    if (!*frame) {
      asio::error_code ignored;  // a peer that already left is not an error here
      local.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if ((*frame)->empty()) continue;
    auto [ec, n] = co_await net::write_all_now(local, asio::buffer(**frame));
    if (ec) co_return;
  }
}

// The relay is over when the down direction ends; an up direction that ends first just stops.
asio::awaitable<void> pump_relay(tcp::socket& local, bridge::RelayStream& relay) {
  auto up_then_idle = [&]() -> asio::awaitable<void> {
    co_await pump_up(local, *relay.stream, relay.keys.send);
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await forever.async_wait(kTuple);
  };
  co_await (pump_down(local, *relay.stream, relay.keys.recv) || up_then_idle());
}

// With no tunnel up: accept any greeting, read the request, refuse it.
asio::awaitable<void> refuse_without_tunnel(tcp::socket& local) {
  (void)co_await socks5::read_greeting(local);
  const std::uint8_t no_auth[] = {0x05, 0x00};
  bool sent = co_await socks5::send(local, no_auth);
  if (!sent) co_return;
  (void)co_await socks5::read_request(local);
  co_await send_reply(local, socks5::Rep::general_failure);
}

// The relay's stream and keys, on a handle of its own: the task outlives the connection task
// when that one gives up first.
asio::awaitable<std::expected<bridge::RelayStream, bridge::RelayError>> keyed_stream(HubStreams hub) {
  co_return co_await bridge::open_keyed_stream(hub);
}

asio::awaitable<void> serve_with_tunnel(tcp::socket& local, SharedTunnel& tunnel, quic::Connection conn) {
  bool accepted = co_await socks5::read_greeting(local);
  if (!accepted) {
    const std::uint8_t refused[] = {0x05, 0xFF};
    (void)co_await socks5::send(local, refused);
    co_return;
  }
  // The key exchange needs nothing from the request, so it starts as soon as the client has
  // shown it speaks SOCKS5: its round trip to the hub overlaps our answer and the client's
  // request. A client that then fails its request, or leaves, takes the stream down with it.
  auto keying = keyed_stream(HubStreams{std::move(conn)});
  net::EagerTask keyed(co_await asio::this_coro::executor, std::move(keying));

  const std::uint8_t no_auth[] = {0x05, 0x00};
  bool sent = co_await socks5::send(local, no_auth);
  if (!sent) co_return;
  auto dest = co_await socks5::read_request(local);
  if (!dest) {
    co_await send_reply(local, dest.error());
    co_return;
  }
  auto stream = co_await keyed.get();
  std::expected<bridge::RelayStream, bridge::RelayError> relay = std::move(stream);
  if (relay) {
    bridge::RelayRequest request{dest->host, dest->port, bridge::RelayMode::tcp};
    std::string timeout_text(bridge::relay_timeout_text);
    relay = co_await bridge::request_relay(std::move(*relay), std::move(request), std::move(timeout_text));
  }
  if (!relay) {
    util::print_err(fmt::format("[Client] relay {}:{} failed: {}\n", dest->host, dest->port, relay.error().message()));
    co_await send_reply(local, rep_for(relay.error()));
    co_return;
  }
  auto ok = socks5::reply_bytes(socks5::Rep::succeeded);
  sent = co_await socks5::send(local, ok);
  if (!sent) co_return;
  ++tunnel.active_streams;
  ++tunnel.total_streams;
  co_await pump_relay(local, *relay);
  --tunnel.active_streams;
}

asio::awaitable<void> connection_task(tcp::socket local, std::shared_ptr<SharedTunnel> tunnel) {
  local.set_option(tcp::no_delay(true));
  if (auto conn = tunnel->connection())
    co_await serve_with_tunnel(local, *tunnel, std::move(*conn));
  else
    co_await refuse_without_tunnel(local);
  asio::error_code ignored;
  local.close(ignored);
  tunnel->save_counters();
}

// Connection tasks report nothing to anyone; an escaped exception is a bug worth one line.
void report_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    util::print_err(fmt::format("[Client] SOCKS5 connection task failed: {}\n", ex.what()));
  }
}

}  // namespace

std::expected<tcp::acceptor, std::string> bind_socks_listener(const asio::any_io_executor& ex,
                                                              const ClientConfig& config, const std::string& vid) {
  auto addr = check_socks_addr(config);
  if (!addr) return std::unexpected(addr.error());
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.open(addr->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot bind SOCKS5 listener {}: {}", socket_addr_text(*addr), ec.message()));
  util::print_out(fmt::format("[Client] SOCKS5 on {} (VID {}…, tier {})\n", socket_addr_text(*addr),
                              util::short_id(vid), config.tier.value_or("?")));
  return acceptor;
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<SharedTunnel> tunnel, StopSignal stop) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto event = co_await (stop.changed() || listener.async_accept(kTuple));
    if (event.index() == 0) co_return;
    auto [ec, socket] = std::move(std::get<1>(event));
    if (ec) {
      util::print_err(fmt::format("[Client] SOCKS accept error: {}\n", ec.message()));
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Each connection on a strand, since its two pumps share one socket: the hub connection's
    // own, so that the relay's stream reads and writes need no hand-off; without a tunnel, one
    // of its own.
    auto conn = tunnel->connection();
    auto strand = conn ? conn->executor() : asio::any_io_executor(asio::make_strand(executor));
    asio::co_spawn(strand, connection_task(std::move(socket), tunnel), report_failure);
  }
}

}  // namespace qvx::client
