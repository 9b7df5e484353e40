/*
 * Runs tun_session end to end inside a private namespace. Each test feeds an in-memory LinkState
 * that plays the relay stream: a JSON grant first, then packets, an end or an error. It spawns the
 * session on an io_context and watches captured stdout for "TUN up" before probing the interface,
 * routes and nft table. Sessions are ended by a signal, the stream ending, a read error or the
 * runtime being destroyed, and each of these paths is checked to remove the device, the routes and
 * the kill-switch table. Start failures must print a single stderr line and leave nothing behind,
 * and a second session must wait on tun_lock until the first is down.
 */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "client/tun/session.hpp"
#include "client/tun/tun_lock.hpp"
#include "client/tun/tun_device.hpp"
#include "netns_support.hpp"

using namespace qvx::client;
using namespace qvx::test;
using namespace std::chrono_literals;

namespace {

// Same hub address as in the route tests: owned by the peer, so it is reached through 10.99.0.1.
const asio::ip::udp::endpoint hub{asio::ip::make_address("198.51.100.4"), 8890};
// The grant the hub sends first; its address, prefix, gateway and MTU reappear in the "TUN up"
// line and on qvc0.
const char* const grant = R"({"ip":"10.77.0.2","prefix":24,"gateway":"10.77.0.1","mtu":1400})";
// Printed on stdout by every teardown that runs to completion.
const char* const down_line = "[Client] TUN down — routes and kill-switch removed\n";

// The shared_ptr is copied into the lambda, so every call builds a PacketLink over the same
// LinkState the test keeps pushing into.
OpenTunRelay opener(std::shared_ptr<LinkState> s) {
  return [s]() -> asio::awaitable<std::expected<std::unique_ptr<PacketLink>, std::string>> {
    co_return make_link(s);
  };
}

// A zero exit status from `ip link show` means qvc0 still exists.
bool interface_exists() { return run({"ip", "link", "show", "dev", "qvc0"}).status == 0; }
// quorvex_ks is the nft table the kill switch installs.
bool table_exists() { return run({"nft", "list", "table", "inet", "quorvex_ks"}).status == 0; }
// Both address families are concatenated, so a single comparison covers IPv4 and IPv6 leftovers.
std::string all_routes() { return must({"ip", "route", "show"}) + must({"ip", "-6", "route", "show"}); }

}  // namespace

using TunSessionNs = NetnsTest;

TEST_F(TunSessionNs, FullModeWithKillSwitchRunsUntilSigtermAndCleansUp) {
  GatewayPeer peer;
  // Holds the descriptor of a socket bound at the hub address in the peer; receive_udp reads from
  // it.
  int hub_port = peer.udp_socket("198.51.100.4", 8890);
  const auto routes_before = all_routes();
  ::signal(SIGTERM, SIG_DFL);  // the session itself must keep the process alive from now on
  LoggedTools log({"ip", "nft"});

  asio::io_context io;
  auto link = std::make_shared<LinkState>(io.get_executor());
  link->push_text(grant);
  bool ended = false;
  // Capturing starts before the session is spawned, so the "TUN up" line the driver waits for is
  // caught.
  CaptureOutput capture;
  // This completion handler runs when the session coroutine finishes, whether or not it ended with
  // an exception.
  asio::co_spawn(io, tun_session({TunRouting::full, {}, true}, hub, opener(link)),
                 [&](std::exception_ptr) { ended = true; });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await wait_until([&] { return capture.out().find("TUN up") != std::string::npos; }));
    auto addr = must({"ip", "-o", "-4", "addr", "show", "dev", "qvc0"});
    EXPECT_NE(addr.find("inet 10.77.0.2/24 "), std::string::npos) << addr;
    EXPECT_NE(must({"ip", "-o", "link", "show", "dev", "qvc0"}).find("mtu 1400"), std::string::npos);
    auto table = must({"ip", "route", "show"});
    // The two /1 halves plus the pin to the hub.
    for (const char* r : {"0.0.0.0/1 dev qvc0", "128.0.0.0/1 dev qvc0", "198.51.100.4 via 10.99.0.1 dev veth0"})
      EXPECT_NE(table.find(r), std::string::npos) << r << "\n" << table;
    EXPECT_TRUE(table_exists());

    // The tunnel's own transport still reaches the hub; other traffic to it is dropped; the
    // rest of the world goes into the tunnel and comes out of the relay link.
    EXPECT_EQ(send_udp("198.51.100.4", 8890, "quic"), 0);
    // Port 8890 is the hub endpoint passed to the session, so the kill switch lets this datagram
    // through to the peer.
    EXPECT_EQ(receive_udp(hub_port, 2000ms), "quic");
    // Any other port on the hub is dropped, and the sender sees sendto fail with EPERM.
    EXPECT_EQ(send_udp("198.51.100.4", 9999, "leak"), EPERM);
    EXPECT_EQ(send_udp("192.0.2.53", 53, "query"), 0);
    EXPECT_TRUE(co_await wait_until([&] {
      for (auto& u : link->sent_udp())
        if (u.dst.to_string() == "192.0.2.53" && u.dport == 53 && u.payload == "query") return true;
      return false;
    }));
    ::kill(::getpid(), SIGTERM);
  }, asio::detached);
  // Returns once the session has ended and the driver coroutine has finished.
  io.run();
  capture.stop();

  EXPECT_TRUE(ended);
  // "3 routes" counts the pin as well as the two halves.
  EXPECT_EQ(capture.out(),
            std::string("[Client] TUN up: 10.77.0.2/24 via 10.77.0.1 (mode full, 3 routes, kill-switch on)\n") +
                down_line);
  EXPECT_EQ(capture.err(), "");
  EXPECT_FALSE(table_exists());
  EXPECT_FALSE(interface_exists());
  EXPECT_EQ(all_routes(), routes_before);
  // Pin first, kill switch after the routes; at teardown the switch goes first, then the routes
  // last first, so the pin route is the last thing removed.
  auto calls = log.calls();
  // Keeps only the hub lookup and the route and nft changes, dropping the other ip calls such as
  // those that set up the device.
  std::erase_if(calls, [](const std::string& c) {
    return !c.starts_with("ip route add") && !c.starts_with("ip route del") && !c.starts_with("ip route get") &&
           !c.starts_with("nft -f") && !c.starts_with("nft delete");
  });
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "ip route get 198.51.100.4",
                       "ip route add 198.51.100.4/32 via 10.99.0.1 dev veth0",
                       "ip route add 0.0.0.0/1 dev qvc0",
                       "ip route add 128.0.0.0/1 dev qvc0",
                       "nft -f -",
                       "nft delete table inet quorvex_ks",
                       "ip route del 128.0.0.0/1 dev qvc0",
                       "ip route del 0.0.0.0/1 dev qvc0",
                       "ip route del 198.51.100.4/32 via 10.99.0.1 dev veth0",
                   }));
  // No session is pumping now: a stop signal is consumed and the process carries on.
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  // The kill switch is gone, so the port it dropped earlier can be reached again.
  EXPECT_EQ(send_udp("198.51.100.4", 9999, "open again"), 0);
}

TEST_F(TunSessionNs, SplitModeSkipsAnExistingRouteAndEndsWithTheStream) {
  GatewayPeer peer;
  // Existing route that the session must skip and keep.
  must({"ip", "route", "add", "10.0.0.0/8", "dev", "veth0"});
  asio::io_context io;
  auto link = std::make_shared<LinkState>(io.get_executor());
  link->push_text(grant);
  CaptureOutput capture;
  // The hub is directly connected (no pin route), one of the two split routes exists already.
  asio::co_spawn(io, tun_session({TunRouting::split, {"10.0.0.0/8", "172.16.0.0/12"}, false},
                                 {asio::ip::make_address("10.99.0.1"), 8890}, opener(link)),
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await wait_until([&] { return capture.out().find("TUN up") != std::string::npos; }));
    EXPECT_NE(must({"ip", "route", "show"}).find("172.16.0.0/12 dev qvc0"), std::string::npos);
    EXPECT_FALSE(table_exists());
    // Ending the stream makes the session tear down, after which io.run returns.
    link->push_end();
  }, asio::detached);
  io.run();
  capture.stop();
  EXPECT_EQ(capture.out(),
            std::string("[Client] TUN up: 10.77.0.2/24 via 10.77.0.1 (mode split, 1 route, kill-switch off)\n") +
                down_line);
  EXPECT_EQ(capture.err(), "");
  auto table = must({"ip", "route", "show"});
  EXPECT_NE(table.find("10.0.0.0/8 dev veth0"), std::string::npos) << table;
  EXPECT_EQ(table.find("172.16.0.0/12"), std::string::npos) << table;
}

TEST_F(TunSessionNs, ARelayReadErrorIsPrintedThenTornDown) {
  GatewayPeer peer;
  asio::io_context io;
  auto link = std::make_shared<LinkState>(io.get_executor());
  link->push_text(grant);
  CaptureOutput capture;
  asio::co_spawn(io, tun_session({TunRouting::full, {}, true}, hub, opener(link)), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await wait_until([&] { return capture.out().find("TUN up") != std::string::npos; }));
    // A read error while pumping goes to stderr with its own prefix; the teardown still prints the
    // down line.
    link->push_error("relay frame failed authentication");
  }, asio::detached);
  io.run();
  capture.stop();
  EXPECT_NE(capture.out().find(down_line), std::string::npos) << capture.out();
  EXPECT_EQ(capture.err(), "[Client] TUN tunnel error: relay frame failed authentication\n");
  EXPECT_FALSE(table_exists());
  EXPECT_FALSE(interface_exists());
}

TEST_F(TunSessionNs, StartFailuresArePrintedAndLeaveNothingBehind) {
  GatewayPeer peer;
  const auto routes_before = all_routes();
  struct Case {
    std::string name;
    TunSettings settings;
    asio::ip::udp::endpoint hub;
    // Pushed into the link before the session starts, so its frames wait in the channel.
    std::function<void(LinkState&)> feed;  // what the hub sends after the status
    std::string error;
  };
  const TunSettings full_ks{TunRouting::full, {}, true};
  // Builds a feed that pushes one text frame.
  auto send = [](std::string text) { return [text](LinkState& s) { s.push_text(text); }; };
  // Each case fails at one start step: the grant's address, decoding, range, the stream ending, a
  // read error, a timeout, the route layout, the route lookup or the kill switch. The prefix error
  // text comes from the grant decoder.
  const std::vector<Case> cases = {
      {"IPv6 tunnel address", full_ks, hub,
       send(R"({"ip":"2001:db8::2","prefix":24,"gateway":"10.77.0.1","mtu":1400})"),
       "relay transport error: invalid TUN IP '2001:db8::2'"},
      {"prefix beyond u8", full_ks, hub,
       send(R"({"ip":"10.77.0.2","prefix":300,"gateway":"10.77.0.1","mtu":1400})"),
       "relay transport error: invalid TUN grant: invalid value: integer `300`, expected u8 at line 1 column 30"},
      {"mtu out of range", full_ks, hub,
       send(R"({"ip":"10.77.0.2","prefix":24,"gateway":"10.77.0.1","mtu":9001})"),
       "relay transport error: TUN grant out of range"},
      {"stream ends before the grant", full_ks, hub, [](LinkState& s) { s.push_end(); },
       "relay transport error: hub closed before the TUN grant"},
      {"grant read fails", full_ks, hub, [](LinkState& s) { s.push_error("relay frame body: early eof"); },
       "relay transport error: relay frame body: early eof"},
      {"no grant in time", full_ks, hub, [](LinkState&) {},
       "relay transport error: hub did not send the TUN grant in time"},
      {"split without routes", {TunRouting::split, {}, false}, hub, send(grant),
       "split mode needs at least one --route <CIDR>"},
      {"no route to the hub", full_ks, {asio::ip::make_address("203.0.113.9"), 1}, send(grant),
       "cannot determine the route to the hub 203.0.113.9 — refusing to install routes that could loop the tunnel"},
      // The routes (an IPv6 pin among them) are installed, then taken away when the switch fails.
      {"IPv6 hub with kill switch", full_ks, {asio::ip::make_address("2001:db8:5::4"), 8890}, send(grant),
       "kill-switch v1 supports an IPv4 hub address only"},
  };
  // No route at all to 203.0.113.9: an unreachable route shadows the default.
  must({"ip", "route", "add", "unreachable", "203.0.113.9/32"});
  // The baseline includes the unreachable route, so each case is compared against the table as it
  // is during the loop.
  const auto routes_with_blackhole = all_routes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto link = std::make_shared<LinkState>(io.get_executor());
    c.feed(*link);
    CaptureOutput capture;
    // grant_timeout is shortened to 100 ms so the "no grant in time" case ends quickly.
    asio::co_spawn(io, tun_session(c.settings, c.hub, opener(link), {.grant_timeout = 100ms}), asio::detached);
    io.run();
    capture.stop();
    // Every start failure prints exactly one line with the "[Client] transparent TUN: " prefix and
    // nothing on stdout.
    EXPECT_EQ(capture.err(), "[Client] transparent TUN: " + c.error + "\n");
    EXPECT_EQ(capture.out(), "");
    EXPECT_FALSE(interface_exists());
    EXPECT_FALSE(table_exists());
    // Equality here also covers the IPv6-hub case, whose routes were installed before the kill
    // switch refused.
    EXPECT_EQ(all_routes(), routes_with_blackhole);
  }
  must({"ip", "route", "del", "unreachable", "203.0.113.9/32"});
  // Removing the unreachable route brings the table back to its state before the loop.
  EXPECT_EQ(all_routes(), routes_before);

  // The hub's refusal passes through as its own text; the relay is never used.
  {
    asio::io_context io;
    CaptureOutput capture;
    // The opener fails right away, so no LinkState is involved at all.
    OpenTunRelay refused = []() -> asio::awaitable<std::expected<std::unique_ptr<PacketLink>, std::string>> {
      co_return std::unexpected("hub has the transparent-TUN gateway disabled");
    };
    asio::co_spawn(io, tun_session(full_ks, hub, refused), asio::detached);
    io.run();
    capture.stop();
    EXPECT_EQ(capture.err(), "[Client] transparent TUN: hub has the transparent-TUN gateway disabled\n");
  }
  // The interface name is taken by another device.
  {
    asio::io_context io;
    // Kept alive through the block so the name qvc0 stays taken while the session tries to create
    // it.
    auto other = TunDevice::create(io.get_executor(), {"qvc0", asio::ip::make_address_v4("10.88.0.1"), 24, 1500});
    ASSERT_TRUE(other) << other.error();
    auto link = std::make_shared<LinkState>(io.get_executor());
    link->push_text(grant);
    CaptureOutput capture;
    asio::co_spawn(io, tun_session(full_ks, hub, opener(link)), asio::detached);
    io.run();
    capture.stop();
    EXPECT_EQ(capture.err(),
              "[Client] transparent TUN: cannot create TUN qvc0: TUNSETIFF: Device or resource busy (os error 16)\n");
    auto now = all_routes();
    EXPECT_EQ(now.find("0.0.0.0/1"), std::string::npos) << now;
    EXPECT_EQ(now.find("198.51.100.4"), std::string::npos) << now;
  }
  // Not root: refused before anything else, naming the mode.
  {
    asio::io_context io;
    auto link = std::make_shared<LinkState>(io.get_executor());
    CaptureOutput capture;
    // Dropping the effective uid makes the session's root check fail; it is restored right after
    // io.run.
    ASSERT_EQ(::seteuid(65534), 0);
    asio::co_spawn(io, tun_session({TunRouting::split, {"10.0.0.0/8"}, false}, hub, opener(link)), asio::detached);
    io.run();
    ASSERT_EQ(::seteuid(0), 0);
    capture.stop();
    EXPECT_EQ(capture.err(),
              "[Client] transparent TUN: transparent TUN mode 'split' needs root (CAP_NET_ADMIN); SOCKS5 "
              "remains available\n");
    // opened stays 0: the root check refuses before the relay is opened.
    EXPECT_EQ(link->opened, 0);
  }
  // Mode off: nothing at all.
  {
    asio::io_context io;
    auto link = std::make_shared<LinkState>(io.get_executor());
    CaptureOutput capture;
    // Mode off prints nothing and opens nothing, even with the kill-switch flag set.
    asio::co_spawn(io, tun_session({TunRouting::off, {}, true}, hub, opener(link)), asio::detached);
    io.run();
    capture.stop();
    EXPECT_EQ(capture.out() + capture.err(), "");
    EXPECT_EQ(link->opened, 0);
  }
}

TEST_F(TunSessionNs, ASecondSessionOpensItsRelayOnlyAfterTheFirstIsDown) {
  GatewayPeer peer;
  asio::io_context io;
  auto first = std::make_shared<LinkState>(io.get_executor());
  first->push_text(grant);
  CaptureOutput capture;
  bool second_opened = false;
  // Runs only when the second session gets past the lock, so its checks see the state left by the
  // first.
  OpenTunRelay second = [&]() -> asio::awaitable<std::expected<std::unique_ptr<PacketLink>, std::string>> {
    second_opened = true;
    // By now the first session has removed everything and said so.
    EXPECT_NE(capture.out().find(down_line), std::string::npos);
    EXPECT_FALSE(interface_exists());
    EXPECT_FALSE(table_exists());
    // The error ends the second session, which becomes the only line on stderr.
    co_return std::unexpected("relay transport error: open stream: connection closed");
  };
  asio::co_spawn(io, tun_session({TunRouting::full, {}, true}, hub, opener(first)), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await wait_until([&] { return capture.out().find("TUN up") != std::string::npos; }));
    // Spawned on the same executor once the first session is up, so it has to queue on the lock.
    asio::co_spawn(co_await asio::this_coro::executor, tun_session({TunRouting::full, {}, true}, hub, second),
                   asio::detached);
    // The second session is parked on the lock while the first pumps.
    co_await wait_until([] { return false; }, 200ms);
    EXPECT_FALSE(second_opened);
    ::kill(::getpid(), SIGINT);
  }, asio::detached);
  io.run();
  capture.stop();
  EXPECT_TRUE(second_opened);
  EXPECT_EQ(capture.err(), "[Client] transparent TUN: relay transport error: open stream: connection closed\n");
}

TEST_F(TunSessionNs, ASessionDroppedWhilePumpingStillRemovesEverything) {
  GatewayPeer peer;
  const auto routes_before = all_routes();
  CaptureOutput capture;
  {
    asio::io_context io;
    auto link = std::make_shared<LinkState>(io.get_executor());
    link->push_text(grant);
    asio::co_spawn(io, tun_session({TunRouting::full, {}, true}, hub, opener(link)), asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await wait_until([&] { return capture.out().find("TUN up") != std::string::npos; }));
      EXPECT_TRUE(table_exists());
      // Stopping leaves the session suspended mid-pump; leaving the block destroys the io_context
      // and with it the session's frame, whose destruction must undo everything.
      io.stop();
    }, asio::detached);
    io.run();
  }  // the runtime goes away with the session still pumping
  capture.stop();
  // No down line: the normal teardown path never ran.
  EXPECT_EQ(capture.out().find("TUN down"), std::string::npos) << capture.out();
  EXPECT_FALSE(table_exists());
  EXPECT_FALSE(interface_exists());
  EXPECT_EQ(all_routes(), routes_before);
  // The lock was released with it.
  EXPECT_TRUE(tun_lock().try_lock());
}
