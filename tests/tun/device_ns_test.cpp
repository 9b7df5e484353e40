
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "client/tun/pump.hpp"
#include "client/tun/signal_watch.hpp"
#include "client/tun/tun_device.hpp"
#include "netns_support.hpp"

using namespace qvx::client;
using namespace qvx::test;
using namespace std::chrono_literals;

namespace {

const auto tun_ip = asio::ip::make_address_v4("10.77.0.2");
const auto far_ip = asio::ip::make_address_v4("10.77.0.9");

// Returns a UDP socket bound to addr:port; the caller closes it. A bind failure is recorded as a
// test failure, and the descriptor is still returned.
int bound_udp(const std::string& addr, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

}  // namespace

using TunDeviceNs = NetnsTest;

TEST_F(TunDeviceNs, CreatesTheConfiguredInterfaceAndRemovesItOnClose) {
  asio::io_context io;
  {
    auto dev = TunDevice::create(io.get_executor(), {"qvc0", tun_ip, 24, 1400});
    ASSERT_TRUE(dev) << dev.error();
    auto link = must({"ip", "-o", "link", "show", "dev", "qvc0"});
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_NE(link.find("link/none"), std::string::npos) << link;  // layer 3, no packet info
    auto addr = must({"ip", "-o", "-4", "addr", "show", "dev", "qvc0"});
    EXPECT_NE(addr.find("inet 10.77.0.2/24 "), std::string::npos) << addr;  // netmask 255.255.255.0
    EXPECT_EQ(addr.find("peer"), std::string::npos) << addr;
    EXPECT_EQ(addr.find("brd"), std::string::npos) << addr;
    EXPECT_NE(must({"ip", "route", "show", "dev", "qvc0"}).find("10.77.0.0/24"), std::string::npos);

    // The name is taken while the first device lives.
    auto second = TunDevice::create(io.get_executor(), {"qvc0", tun_ip, 24, 1400});
    ASSERT_FALSE(second);
    // The name is still held by dev, so the second create fails with EBUSY.
    EXPECT_EQ(second.error(), "TUNSETIFF: Device or resource busy (os error 16)");

    // An MTU of 60 is rejected at the set-MTU step; the check after the scope shows that this
    // failed create left no qvc1 behind.
    auto bad = TunDevice::create(io.get_executor(), {"qvc1", tun_ip, 24, 60});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("set MTU: Invalid argument")) << bad.error();
  }
  // dev was destroyed at the closing brace, so ip must now fail to find the interface.
  EXPECT_NE(run({"ip", "link", "show", "dev", "qvc0"}).status, 0);
  EXPECT_NE(run({"ip", "link", "show", "dev", "qvc1"}).status, 0);  // a failed create leaves nothing
}

TEST_F(TunDeviceNs, PumpCarriesPacketsBothWaysInOrderUntilTheStreamEnds) {
  asio::io_context io;
  auto dev = TunDevice::create(io.get_executor(), {"qvc0", tun_ip, 24, 1400});
  ASSERT_TRUE(dev) << dev.error();
  // Shared between the test and the link: the pump's sends land in its sent list, and frames
  // pushed into it feed the link's receive().
  auto state = std::make_shared<LinkState>(io.get_executor());
  auto link = make_link(state);
  auto signals = SignalWatch::start(io.get_executor());
  ASSERT_TRUE(signals);
  // With 4 packets per batch, the 50-datagram burst needs at least 13 batch reads, so ordering is
  // checked across batch boundaries.
  PacketBatch batch(4, 1400 + 128);  // small, so bursts span several batches
  // Bound to the TUN address, so packets the pump writes into the interface are delivered to this
  // socket.
  int inbound = bound_udp("10.77.0.2", 5000);

  bool pump_done = false;
  // The completion handler ignores any exception and only records that the pump coroutine ended.
  asio::co_spawn(io, pump_packets(*dev, *link, *signals, batch), [&](std::exception_ptr) { pump_done = true; });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Up: datagrams the host sends into the tunnel network come out of the link, one per frame.
    const int burst = 50;
    // send_udp returns 0 or an errno. The kernel routes each datagram into qvc0, where the pump
    // reads it and forwards it as one link send.
    for (int i = 0; i < burst; ++i) EXPECT_EQ(send_udp("10.77.0.9", 4000, "up " + std::to_string(i)), 0);
    auto to_far = [&] {
      std::vector<std::string> got;
      for (auto& u : state->sent_udp())
        if (u.dst == far_ip && u.dport == 4000) got.push_back(u.payload);
      return got;
    };
    // Polls until all 50 have reached the link, then checks that they kept the order they were
    // sent in.
    EXPECT_TRUE(co_await wait_until([&] { return to_far().size() == std::size_t(burst); }));
    auto got = to_far();
    EXPECT_EQ(got.size(), std::size_t{burst});
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "up " + std::to_string(i));
    // The source is the TUN address because the route through qvc0 makes the kernel pick it.
    EXPECT_EQ(state->sent_udp()[0].src, tun_ip);

    // Down: each frame is written to the interface as one packet; empty frames are skipped.
    state->push_text("");
    for (int i = 0; i < 3; ++i)
      state->push_packet(make_udp4({far_ip, tun_ip, 4000, 5000, "down " + std::to_string(i)}));
    for (int i = 0; i < 3; ++i) {
      // Each poll reads the socket without blocking; the payload is checked only when a datagram
      // arrived, so order is verified one datagram at a time.
      bool arrived = co_await wait_until([&] {
        auto d = receive_udp(inbound, 0ms);
        if (d) {
          EXPECT_EQ(*d, "down " + std::to_string(i));
        }
        return d.has_value();
      });
      EXPECT_TRUE(arrived) << i;
    }
    state->push_end();  // the hub finished the stream: the pump ends without a word
  }, asio::detached);
  // Captures stderr for the whole run, because a clean end of stream must print nothing.
  CaptureOutput capture;
  io.run();
  capture.stop();
  EXPECT_TRUE(pump_done);
  EXPECT_EQ(capture.err(), "");
  ::close(inbound);
}

TEST_F(TunDeviceNs, PumpReportsRelayErrorsAndEndsOnAFailedSend) {
  asio::io_context io;
  auto dev = TunDevice::create(io.get_executor(), {"qvc0", tun_ip, 24, 1400});
  ASSERT_TRUE(dev) << dev.error();
  auto signals = SignalWatch::start(io.get_executor());
  ASSERT_TRUE(signals);
  PacketBatch batch(16, 1528);
  CaptureOutput capture;

  // A frame that fails authentication ends the pump with the tunnel error line.
  auto state = std::make_shared<LinkState>(io.get_executor());
  auto link = make_link(state);
  // The error is queued before the pump starts, so its first receive fails and the pump returns,
  // which lets io.run() return.
  state->push_error("relay frame failed authentication");
  asio::co_spawn(io, pump_packets(*dev, *link, *signals, batch), asio::detached);
  io.run();
  EXPECT_EQ(capture.err(), "[Client] TUN tunnel error: relay frame failed authentication\n");

  // A send that fails ends it silently.
  io.restart();
  auto failing = std::make_shared<LinkState>(io.get_executor());
  // Every send now fails, so the first upstream datagram ends the pump.
  failing->fail_send = true;
  auto link2 = make_link(failing);
  bool done = false;
  asio::co_spawn(io, pump_packets(*dev, *link2, *signals, batch), [&](std::exception_ptr) { done = true; });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(send_udp("10.77.0.9", 4000, "x"), 0);
    co_return;
  }, asio::detached);
  io.run();
  capture.stop();
  EXPECT_TRUE(done);
  // stderr still holds only the first run's line: the failed send added nothing.
  EXPECT_EQ(capture.err(), "[Client] TUN tunnel error: relay frame failed authentication\n");
}
