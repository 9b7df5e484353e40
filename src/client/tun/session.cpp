#include "client/tun/session.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "client/tun/kill_switch.hpp"
#include "client/tun/pump.hpp"
#include "client/tun/routes.hpp"
#include "client/tun/signal_watch.hpp"
#include "client/tun/tun_device.hpp"
#include "client/tun/tun_lock.hpp"
#include "util/console.hpp"

namespace qvx::client {
namespace {

// Packets taken from the interface per wake-up. Each slot holds one packet of up to mtu + 128
// bytes; the block is allocated once per session and reused.
constexpr std::size_t packet_burst = 16;

void print_failure(std::string_view text) {
  util::print_err(fmt::format("[Client] transparent TUN: {}\n", text));
}

}  // namespace

std::string tun_up_line(const TunGrant& grant, TunRouting mode, std::size_t routes,
                        bool kill_switch) {
  return fmt::format("[Client] TUN up: {}/{} via {} (mode {}, {} route{}, kill-switch {})\n",
                     grant.ip.to_string(), grant.prefix, grant.gateway.to_string(),
                     mode_name(mode), routes, routes == 1 ? "" : "s", kill_switch ? "on" : "off");
}

asio::awaitable<std::expected<std::string, std::string>> read_grant_frame(
    PacketLink& link, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await (link.receive() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::unexpected("hub did not send the TUN grant in time");
  auto& frame = std::get<0>(first);
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return std::unexpected("hub closed before the TUN grant");
  co_return std::string(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
}

namespace {

asio::awaitable<void> session_body(TunSettings settings, asio::ip::udp::endpoint hub,
                                   OpenTunRelay open_relay, TunSessionOptions options) {
  if (::geteuid() != 0) {
    print_failure(fmt::format(
        "transparent TUN mode '{}' needs root (CAP_NET_ADMIN); SOCKS5 remains available",
        mode_name(settings.mode)));
    co_return;
  }
  try {
    // Declaration order is release order in reverse: on any exit the kill switch goes first, then
    // the routes, the interface, the relay stream and last the lock.
    auto lock = co_await tun_lock().lock();
    if (!lock) co_return;  // the wait was cancelled: the session is being dropped

    auto link = co_await open_relay();
    if (!link) {
      print_failure(link.error());
      co_return;
    }
    auto transport_failure = [](std::string_view text) {
      print_failure(fmt::format("relay transport error: {}", text));
    };
    auto frame = co_await read_grant_frame(**link, options.grant_timeout);
    if (!frame) {
      transport_failure(frame.error());
      co_return;
    }
    auto parsed = parse_relay_grant(*frame);
    if (!parsed) {
      transport_failure(parsed.error());
      co_return;
    }
    auto grant = check_relay_grant(*parsed);
    if (!grant) {
      transport_failure(grant.error());
      co_return;
    }

    const auto ex = co_await asio::this_coro::executor;
    auto device = TunDevice::create(ex, {std::string(tun_name), grant->ip, grant->prefix, grant->mtu});
    if (!device) {
      print_failure(fmt::format("cannot create TUN {}: {}", tun_name, device.error()));
      co_return;
    }
    // Reading and writing run on one descriptor side by side, so the device needs no split.

    auto routes = install_routes(settings, tun_name, hub);
    if (!routes) {
      print_failure(routes.error());
      co_return;
    }
    KillSwitch kill_switch;
    if (settings.kill_switch) {
      auto ks = KillSwitch::install(hub, tun_name);
      if (!ks) {
        routes->remove();
        print_failure(ks.error());
        co_return;
      }
      kill_switch = std::move(*ks);
    }
    util::print_out(tun_up_line(*grant, settings.mode, routes->size(), settings.kill_switch));

    PacketBatch batch(packet_burst, std::size_t{grant->mtu} + 128);
    auto signals = SignalWatch::start(ex);
    if (!signals) {
      kill_switch.remove();
      routes->remove();
      print_failure(fmt::format("cannot watch SIGTERM: {}", signals.error()));
      co_return;
    }

    co_await pump_packets(*device, **link, *signals, batch);

    kill_switch.remove();
    routes->remove();
    util::print_out("[Client] TUN down — routes and kill-switch removed\n");
  } catch (const std::exception&) {
    // Only a cancelled wait throws here; whatever was installed is released by its owner.
  }
}

}  // namespace

asio::awaitable<void> tun_session(TunSettings settings, asio::ip::udp::endpoint hub,
                                  OpenTunRelay open_relay, TunSessionOptions options) {
  if (settings.mode == TunRouting::off) co_return;
  // The session and both directions of its pump run on one strand: the device, the relay link
  // and the session state are never touched from two threads at once, whatever runtime the
  // caller spawned it on. A caller already on a strand (the hub connection's, so that relay
  // reads and writes run in place) keeps it.
  const auto ex = co_await asio::this_coro::executor;
  try {
    if (ex.target<asio::strand<asio::any_io_executor>>()) {
      co_await session_body(std::move(settings), hub, std::move(open_relay), options);
    } else {
      co_await asio::co_spawn(asio::make_strand(ex),
                              session_body(std::move(settings), hub, std::move(open_relay), options),
                              asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace qvx::client
