// Packets per second through the TUN packet pump alone, for 64-byte and 1400-byte IPv4 packets:
// up (the kernel routes UDP datagrams into qvc0, the pump reads them and hands each to the relay
// link) and down (the relay link hands prepared packets, the pump writes each to qvc0). The relay
// link is an in-process stand-in that costs nothing, so the figures are the pump's and the
// device's. Root only; runs in a network namespace of its own. Usage: bench_tun_pump [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/tun/pump.hpp"
#include "client/tun/signal_watch.hpp"
#include "client/tun/tun_device.hpp"
#include "util/process.hpp"

using namespace qvx::client;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kMtu = 1500;
const auto kOurs = asio::ip::make_address_v4("10.77.0.2");
const auto kFar = asio::ip::make_address_v4("10.77.0.9");

// Counts what the pump sends up; receive() hands out `down` packets (when set) and then ends the
// stream, or, with none, waits until `until` and ends it.
class BenchLink final : public PacketLink {
 public:
  std::size_t size = 0;     // only packets of this size count (the kernel sends its own too)
  std::size_t sent = 0;
  std::vector<std::uint8_t> down;
  std::size_t down_left = 0;
  Clock::time_point until;

  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> packet) override {
    if (packet.size() == size) ++sent;
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, std::string>> receive() override {
    if (down_left > 0) {
      --down_left;
      co_return std::span<const std::uint8_t>(down);
    }
    if (down.empty()) {
      asio::steady_timer t(co_await asio::this_coro::executor, until);
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return std::nullopt;
  }
};

void put16(std::uint8_t* p, std::uint16_t v) { p[0] = static_cast<std::uint8_t>(v >> 8), p[1] = static_cast<std::uint8_t>(v); }

// An IPv4 UDP packet of `size` bytes from kFar:9 to kOurs:9, header checksum set, UDP checksum 0.
std::vector<std::uint8_t> udp_packet(std::size_t size) {
  std::vector<std::uint8_t> p(size);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(size));
  p[8] = 64;
  p[9] = 17;
  auto s = kFar.to_bytes(), d = kOurs.to_bytes();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(&p[10], static_cast<std::uint16_t>(~sum));
  put16(&p[20], 9);
  put16(&p[22], 9);
  put16(&p[24], static_cast<std::uint16_t>(size - 20));
  return p;
}

int udp_socket(asio::ip::address_v4 bind_to, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(bind_to.to_uint());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::perror("bind");
  return fd;
}

void pump(asio::io_context& io, TunDevice& device, BenchLink& link, SignalWatch& signals) {
  PacketBatch batch(16, kMtu + 128);
  asio::co_spawn(io, pump_packets(device, link, signals, batch), asio::detached);
  io.restart();
  io.run();
}

double up(asio::io_context& io, TunDevice& device, SignalWatch& signals, std::size_t size, double seconds) {
  BenchLink link;
  link.size = size;
  const auto start = Clock::now();
  link.until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    int fd = udp_socket(kOurs, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(kFar.to_uint());
    std::vector<char> payload(size - 28, 'x');
    while (!stop.load(std::memory_order_relaxed))
      (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  });
  pump(io, device, link, signals);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  sender.join();
  return static_cast<double>(link.sent) / elapsed;
}

double down(asio::io_context& io, TunDevice& device, SignalWatch& signals, std::size_t size, std::size_t count) {
  int sink = udp_socket(kOurs, 9);  // never read: the kernel drops what overflows it
  BenchLink link;
  link.down = udp_packet(size);
  link.down_left = count;
  const auto start = Clock::now();
  pump(io, device, link, signals);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(sink);
  return static_cast<double>(count) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return 1;
  }
  (void)qvx::util::run_process({"ip", "link", "set", "lo", "up"});
  asio::io_context io;
  auto device = TunDevice::create(io.get_executor(), {"qvc0", kOurs, 24, kMtu});
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().c_str());
    return 1;
  }
  auto signals = SignalWatch::start(io.get_executor());
  if (!signals) return 1;
  std::printf("TUN pump alone, one thread, %u cores\n", std::thread::hardware_concurrency());
  for (std::size_t size : {64u, 1400u}) {
    const double u = up(io, *device, *signals, size, seconds);
    const double d = down(io, *device, *signals, size, static_cast<std::size_t>(u * seconds) + 100000);
    std::printf("%5zu-byte packets: up %10.0f packets/s (%6.0f MB/s)   down %10.0f packets/s (%6.0f MB/s)\n", size, u,
                u * static_cast<double>(size) / 1e6, d, d * static_cast<double>(size) / 1e6);
  }
  return 0;
}
