/*
 * Runs the hub's QUIC relay on a single io_context thread. start_relay parses the allowlist and
 * the TUN pool, binds UDP, and then either just holds the port (silent) or starts a server
 * endpoint. That endpoint's accept loop spawns serve_connection on each connection's strand. Every
 * accepted stream runs serve_stream: key exchange, one relay request, then a refusal status, the
 * TUN gateway loop, or a TCP connection to an allowed destination pumped both ways as encrypted
 * frames. The deleter closes the endpoint, stops the context and joins the thread before freeing
 * the server.
 */
#include "labhub/relay_server.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <future>
#include <thread>

#include "bridge/relay_proto.hpp"
#include "labhub/allowlist.hpp"
#include "labhub/tun_gateway.hpp"
#include "net/quic/endpoint.hpp"
#include "net/quic/stream.hpp"
#include "net/tcp_now.hpp"
#include "util/console.hpp"
#include "util/files.hpp"

namespace qvx::labhub {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
// Completion token that yields (error_code, results...) tuples instead of throwing, so each await
// checks its own error.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A full frame per destination read: half the frames (and their per-frame costs) of 32 KiB.
constexpr std::size_t kChunk = bridge::max_frame_plaintext;
// Bounds the whole async_connect over every allowed address of one request, not each attempt
// separately.
constexpr auto kConnectLimit = std::chrono::seconds(10);

// Status bytes of the relay protocol.
enum Status : std::uint8_t { kGranted = 0, kUnreachable = 2, kNotAllowed = 4, kBusy = 5, kTunDisabled = 6 };

// Completion handler for spawned coroutines: a normal finish passes a null pointer and prints
// nothing, while an escaped std::exception is printed instead of rethrown into the io thread.
void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    util::print_err(fmt::format("[labhub] relay task failed: {}\n", ex.what()));
  }
}

// Never completes by itself; it exists to be cancelled, so a finished direction can wait inside an
// || race without ending it.
asio::awaitable<void> idle_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await t.async_wait(kTuple);
}

// Client → destination: payload frames to the socket; the empty frame is the client's end of
// data, after which only the end of the stream is awaited.
asio::awaitable<void> client_to_dest(quic::Stream& stream, crypto::AesGcmOpener& key, tcp::socket& dest) {
  bridge::FrameReader reader(stream, key);
  for (;;) {
    auto frame = co_await reader.read();
    // A failed read or an absent frame (the stream's end) stops this direction; the destination
    // socket stays open for the other one.
    if (!frame || !*frame) co_return;
    // The client's end of data becomes a half-close toward the destination, so it sees EOF while
    // its reply still flows back.
    if ((*frame)->empty()) {
      asio::error_code ignored;
      dest.shutdown(tcp::socket::shutdown_send, ignored);
      continue;
    }
    auto [ec, n] = co_await net::write_all_now(dest, asio::buffer(**frame));
    if (ec) co_return;
  }
}

// Destination → client: one frame per read; the destination's end finishes the stream.
asio::awaitable<void> dest_to_client(quic::Stream& stream, crypto::AesGcmSealer& key, tcp::socket& dest) {
  // Not zero-filled: a relay that carries little touches little of it.
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
  bridge::FrameWriter writer(stream, key);
  for (;;) {
    auto [ec, n] = co_await net::read_some_now(dest, asio::buffer(buf.get(), kChunk));
    // Any read error, EOF included, ends the destination's data: finish the QUIC stream so the
    // client sees the end, then stop.
    if (ec) {
      (void)co_await stream.finish();
      co_return;
    }
    // Each frame carries exactly the n bytes read, so a short read gives a short frame.
    auto sent = co_await writer.write(std::span(buf.get(), n));
    if (!sent) co_return;
  }
}

// State shared by every connection and stream of one relay: the options, the parsed allowlist and
// the optional TUN pool, none reassigned after construction.
class Relay {
 public:
  Relay(RelayOptions options, Allowlist allow, std::shared_ptr<TunPool> tun_pool)
      : options_(std::move(options)), allow_(std::move(allow)), tun_pool_(std::move(tun_pool)) {}

  // Accepts streams until the connection ends; each stream gets its own coroutine, so one slow
  // relay does not hold up the others on the connection.
  asio::awaitable<void> serve_connection(quic::Connection conn) {
    auto ex = co_await asio::this_coro::executor;
    // Test bench: a timer coroutine closes this connection after the configured delay while
    // streams keep being accepted.
    if (options_.close_after_ms) {
      asio::co_spawn(ex, close_later(conn, *options_.close_after_ms), report);
    }
    for (;;) {
      auto stream = co_await conn.accept_stream();
      if (!stream) co_return;
      // On the connection's strand: the stream's reads and writes then need no hand-off.
      asio::co_spawn(conn.executor(), serve_stream(std::move(*stream)), report);
    }
  }

 private:
  asio::awaitable<void> close_later(quic::Connection conn, unsigned ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(kTuple);
    // Closes with application code 0 whether or not streams are still being served.
    conn.close(0, "hub-maintenance");
  }

  // A refusal also finishes the stream since nothing follows it; a grant must leave the stream
  // open for data.
  asio::awaitable<void> answer(quic::Stream& s, crypto::AesGcmSealer& key, std::uint8_t status) {
    (void)co_await bridge::write_relay_status(s, key, status);
    if (status != kGranted) (void)co_await s.finish();
  }

  // The first allowed address of `host`, or the status byte that refuses the request.
  asio::awaitable<std::expected<tcp::socket, std::uint8_t>> connect(const std::string& host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> allowed;
    std::error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
      // An address literal needs no lookup (the resolver's runs on a thread of its own).
      if (allow_.allows(literal)) allowed.emplace_back(literal, port);
    } else {
      tcp::resolver resolver(ex);
      auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
      // A failed lookup counts as unreachable, not as refused.
      if (ec) co_return std::unexpected(kUnreachable);
      for (const auto& r : results)
        if (allow_.allows(r.endpoint().address())) allowed.push_back(r.endpoint());
    }
    // A name resolving only to addresses outside the allowlist is refused, which the client can
    // tell apart from unreachable.
    if (allowed.empty()) co_return std::unexpected(kNotAllowed);
    tcp::socket socket(ex);
    // async_connect tries the allowed endpoints in order and stops at the first that connects.
    auto connecting = asio::async_connect(socket, allowed, kTuple);
    auto outcome = co_await bridge::with_deadline(std::move(connecting), kConnectLimit);
    // An expired deadline (empty outcome) and failure on every address both report unreachable.
    if (!outcome || std::get<0>(*outcome)) co_return std::unexpected(kUnreachable);
    // Disables Nagle so the small writes that frames turn into reach the destination without
    // delay.
    socket.set_option(tcp::no_delay(true));
    co_return std::move(socket);
  }

  asio::awaitable<void> serve_stream(std::shared_ptr<quic::Stream> stream) {
    auto keys = co_await bridge::hub_kex(*stream);
    // A failed key exchange or unreadable request resets the stream, since no encrypted status can
    // be sent without keys.
    if (!keys) {
      stream->reset(0);
      co_return;
    }
    auto request = co_await bridge::read_relay_request(*stream, keys->recv);
    if (!request) {
      stream->reset(0);
      co_return;
    }
    // The test bench refusal comes before the mode check, so tun and TCP requests alike get the
    // configured status.
    if (options_.refuse_with) {
      co_await answer(*stream, keys->send, static_cast<std::uint8_t>(*options_.refuse_with));
      co_return;
    }
    if (request->mode == bridge::RelayMode::tun) {
      co_await serve_tun(*stream, *keys);
      co_return;
    }

    auto dest = co_await connect(request->host, request->port);
    if (!dest) {
      co_await answer(*stream, keys->send, dest.error());
      co_return;
    }
    // Written directly rather than through answer, because a grant must not finish the stream.
    auto granted = co_await bridge::write_relay_status(*stream, keys->send, kGranted);
    if (!granted) co_return;
    // After the destination's end this side idles instead of returning, so the || race below ends
    // only when the client's direction ends and client data still in flight keeps reaching the
    // half-closed destination.
    auto to_client = [&]() -> asio::awaitable<void> {
      co_await dest_to_client(*stream, keys->send, *dest);
      co_await idle_forever();
    };
    // || completes when the first operand finishes and cancels the other; the destination socket
    // closes when this coroutine returns.
    co_await (client_to_dest(*stream, keys->recv, *dest) || to_client());
  }

  // The TUN gateway's side of a granted stream: the grant, then one packet per frame. The hub
  // routes nothing onward; it answers pings to its own address and drops the rest.
  asio::awaitable<void> serve_tun(quic::Stream& stream, bridge::RelayKeys& keys) {
    // No pool configured gives kTunDisabled; a pool with no free address gives kBusy.
    if (!tun_pool_) {
      co_await answer(stream, keys.send, kTunDisabled);
      co_return;
    }
    // The lease is held in this frame until the coroutine returns.
    auto lease = tun_pool_->lease();
    if (!lease) {
      co_await answer(stream, keys.send, kBusy);
      co_return;
    }
    auto granted = co_await bridge::write_relay_status(stream, keys.send, kGranted);
    if (!granted) co_return;
    const auto gateway = tun_pool_->gateway();
    // Sent as the first frame after the status: the client's address, the network prefix, the
    // gateway and the MTU.
    const std::string grant = tun_grant_json(lease->ip(), tun_pool_->prefix(), gateway, tun_pool_->mtu());
    bridge::FrameWriter writer(stream, keys.send);
    auto sent = co_await writer.write(std::span(reinterpret_cast<const std::uint8_t*>(grant.data()), grant.size()));
    if (!sent) co_return;
    bridge::FrameReader reader(stream, keys.recv);
    for (;;) {
      auto frame = co_await reader.read();
      if (!frame || !*frame) break;
      // Packets that are not pings to the gateway yield no reply and are dropped; a failed reply
      // write ends the coroutine without finishing the stream.
      auto reply = icmp_echo_reply(**frame, gateway);
      if (!reply) continue;
      auto echoed = co_await writer.write(*reply);
      if (!echoed) co_return;
    }
    (void)co_await stream.finish();
  }

  RelayOptions options_;
  Allowlist allow_;
  std::shared_ptr<TunPool> tun_pool_;
};

}  // namespace

// Owns everything the relay thread touches: endpoint and relay are set only when not silent,
// silent_socket only when silent.
class RelayServer {
 public:
  asio::io_context io{1};  // run by its one thread below
  std::optional<quic::Endpoint> endpoint;
  std::optional<asio::ip::udp::socket> silent_socket;
  std::unique_ptr<Relay> relay;
  std::vector<std::thread> threads;
};

// Every check that can fail runs before the thread starts, so an error return leaves nothing
// running.
std::expected<RelayHandle, std::string> start_relay(const HubDir& dir, const RelayOptions& options) {
  auto allow = Allowlist::parse(options.allow);
  if (!allow) return std::unexpected(allow.error());
  std::shared_ptr<TunPool> tun_pool;
  if (options.tun_pool) {
    auto pool = TunPool::create(*options.tun_pool, options.tun_mtu);
    if (!pool) return std::unexpected(pool.error());
    tun_pool = std::move(*pool);
  }
  RelayHandle server(new RelayServer);
  auto socket = quic::bind_udp_socket(server->io.get_executor(), options.address);
  if (!socket) return std::unexpected(fmt::format("cannot bind relay {}: {}", options.address, socket.error()));
  // Read after binding, so a requested port 0 reports the port actually chosen.
  auto local = socket->local_endpoint();

  // Silent mode keeps the bound socket with no reader, so packets go unanswered; no CA is loaded
  // and no Relay is built.
  if (options.silent) {
    server->silent_socket = std::move(*socket);
  } else {
    auto ca = load_ca(dir);
    if (!ca) return std::unexpected(ca.error());
    KeyAndCert relay_cert;
    // Fields in order: CN quorvex-relay, DNS name localhost, the bound IP, serverAuth, 30 days,
    // signed by the mesh CA.
    if (options.fresh_relay_cert) {
      CertProfile profile{"quorvex-relay", {"localhost"}, {local.address().to_string()}, true, 30};
      auto issued = issue_server_cert(profile, *ca);
      if (!issued) return std::unexpected(issued.error());
      relay_cert = *issued;
    } else {
      auto key = util::read_file(dir.relay_key());
      auto cert = util::read_file(dir.relay_cert());
      if (!key || !cert) return std::unexpected(fmt::format("cannot read the relay credentials in {}", dir.root.string()));
      relay_cert = {*key, *cert};
    }
    quic::ServerConfig config;
    config.credentials = {relay_cert.cert_pem, relay_cert.key_pem, ca->cert_pem};
    config.alpn = "quorvex-mesh";
    // A connection quiet for 60 seconds is dropped by the transport.
    config.transport.idle_timeout = std::chrono::seconds(60);
    auto endpoint = quic::Endpoint::server(std::move(*socket), std::move(config));
    if (!endpoint) return std::unexpected(fmt::format("cannot start relay: {}", endpoint.error()));
    server->endpoint.emplace(std::move(*endpoint));
    server->relay = std::make_unique<Relay>(options, std::move(*allow), std::move(tun_pool));
    // The raw pointer stays valid because the deleter stops the context and joins its thread
    // before deleting the server.
    asio::co_spawn(server->io, [s = server.get()]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto conn = co_await s->endpoint->accept();
        // The accept loop ends once the endpoint stops yielding connections, as after close.
        if (!conn) co_return;
        // On the connection's own strand, so that accepting its streams needs no hand-off.
        auto strand = conn->executor();
        asio::co_spawn(strand, s->relay->serve_connection(std::move(*conn)), report);
      }
    }, report);
  }
  util::print_out(fmt::format("[labhub] relay {}:{}{}\n", local.address().to_string(), local.port(),
                              options.silent ? " (silent)" : ""));
  auto* io = &server->io;
  // One thread, for the same reason as the client: strand hand-offs across threads cost more
  // than they give on a few cores.
  for (int i = 0; i < 1; ++i) server->threads.emplace_back([io] {
    // The work guard keeps run() from returning when nothing is queued, as in silent mode, where
    // no coroutine is ever spawned.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  return server;
}

// Runs the endpoint close on the relay thread and waits up to two seconds for it, then stops the
// context, joins and frees; the silent case skips the close.
void RelayServerDeleter::operator()(RelayServer* s) const {
  RelayServer& server = *s;
  if (server.endpoint) {
    std::promise<void> closed;
    asio::co_spawn(server.io, server.endpoint->close(0, "hub-stopped"), [&](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait_for(std::chrono::seconds(2));
  }
  server.io.stop();
  for (auto& t : server.threads) t.join();
  delete s;
}

}  // namespace qvx::labhub
