/*
 * Creates and configures a Linux TUN interface and moves packets through its descriptor. create
 * opens /dev/net/tun and names the interface. It then sets the address, netmask, MTU and up flags
 * through a separate socket, and hands the descriptor to an asio stream_descriptor. read_batch
 * fills a PacketBatch in place, writing into its fixed slots and recording each length, and
 * write_packet sends one packet. Only TunDevice, its friend, fills a PacketBatch; callers read it
 * through size() and packet(i).
 */
#include "client/tun/tun_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/tun/grant.hpp"
#include "util/files.hpp"

namespace qvx::client {
namespace {

// Owns a raw descriptor so that every early return in create closes it; release() gives up
// ownership once asio holds the descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string step_error(std::string_view step) { return fmt::format("{}: {}", step, util::errno_text(errno)); }

ifreq named_request(const std::string& name) {
  ifreq ifr{};
  // No terminator is copied: the zeroed ifreq supplies it, and create has already checked that the
  // name is shorter than IFNAMSIZ.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return ifr;
}

void put_v4(sockaddr& sa, const asio::ip::address_v4& a) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(a.to_uint());
  std::memcpy(&sa, &in, sizeof in);
}

}  // namespace

// The slots share one block: 16 slots of 1628 bytes take 26048 bytes, and slot i starts at i *
// slot_size.
PacketBatch::PacketBatch(std::size_t count, std::size_t slot_size)
    : storage_(count * slot_size), lengths_(count), slot_size_(slot_size) {}

std::expected<TunDevice, std::string> TunDevice::create(const asio::any_io_executor& ex,
                                                        const TunInterfaceSettings& s) {
  if (s.name.empty() || s.name.size() >= IFNAMSIZ)
    return std::unexpected(fmt::format("invalid interface name '{}'", s.name));
  Fd tun{::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC)};
  if (tun.fd < 0) return std::unexpected(step_error("open /dev/net/tun"));
  ifreq ifr = named_request(s.name);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The interface exists only after TUNSETIFF succeeds, so every configuration ioctl below must
  // come after it.
  if (::ioctl(tun.fd, TUNSETIFF, &ifr) < 0) return std::unexpected(step_error("TUNSETIFF"));

  // Interface settings go through an ordinary socket; the kernel applies them by name.
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return std::unexpected(step_error("socket"));
  // The request is rebuilt before each ioctl because address, netmask, MTU and flags share one
  // union in ifreq; otherwise a value from the previous step would remain.
  ifr = named_request(s.name);
  put_v4(ifr.ifr_addr, s.address);
  if (::ioctl(sock.fd, SIOCSIFADDR, &ifr) < 0) return std::unexpected(step_error("set address"));
  ifr = named_request(s.name);
  put_v4(ifr.ifr_netmask, prefix_netmask(s.prefix));
  if (::ioctl(sock.fd, SIOCSIFNETMASK, &ifr) < 0) return std::unexpected(step_error("set netmask"));
  ifr = named_request(s.name);
  ifr.ifr_mtu = s.mtu;
  if (::ioctl(sock.fd, SIOCSIFMTU, &ifr) < 0) return std::unexpected(step_error("set MTU"));
  ifr = named_request(s.name);
  // The current flags are read first, so setting up and running keeps the flags the kernel already
  // has.
  if (::ioctl(sock.fd, SIOCGIFFLAGS, &ifr) < 0) return std::unexpected(step_error("get flags"));
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(sock.fd, SIOCSIFFLAGS, &ifr) < 0) return std::unexpected(step_error("set up"));

  auto fd = std::make_unique<asio::posix::stream_descriptor>(ex);
  std::error_code ec;
  fd->assign(tun.fd, ec);
  if (ec) return std::unexpected(fmt::format("register: {}", util::error_text(ec)));
  // The descriptor is released only after assign succeeds: if assign fails, the Fd still closes
  // it, and if it succeeds, asio is its only owner.
  tun.release();
  return TunDevice(std::move(fd), s.name);
}

asio::awaitable<std::expected<void, std::error_code>> TunDevice::read_batch(PacketBatch& batch) {
  batch.filled_ = 0;
  for (;;) {
    // Drain what is ready with plain non-blocking reads; only an empty queue costs a wait.
    while (batch.filled_ < batch.capacity()) {
      std::uint8_t* slot = batch.storage_.data() + batch.filled_ * batch.slot_size_;
      // The descriptor was opened with O_NONBLOCK, so an empty queue returns EAGAIN instead of
      // blocking.
      ssize_t n = ::read(fd_->native_handle(), slot, batch.slot_size_);
      if (n >= 0) {
        batch.lengths_[batch.filled_++] = static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (batch.filled_ > 0) break;  // report the error on the next call, after these packets
      co_return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // After a readiness wait the loop reads again; a wake-up with nothing ready ends in EAGAIN and
    // waits once more.
    if (batch.filled_ > 0) co_return std::expected<void, std::error_code>{};
    auto [ec] = co_await fd_->async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
  }
}

asio::awaitable<std::expected<void, std::error_code>> TunDevice::write_packet(
    std::span<const std::uint8_t> packet) {
  while (!packet.empty()) {
    // asio retries interrupted writes and waits when the device queue is full.
    auto [ec, n] = co_await fd_->async_write_some(asio::buffer(packet.data(), packet.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    // Without this check, a write that takes nothing would repeat forever on the same bytes.
    if (n == 0) co_return std::unexpected(std::make_error_code(std::errc::io_error));
    packet = packet.subspan(n);
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace qvx::client
