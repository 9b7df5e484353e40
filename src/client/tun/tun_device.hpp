#pragma once
// A layer-3 TUN interface opened through /dev/net/tun without the packet-information prefix:
// each read yields one bare IP packet, each write takes one. Closing it removes the interface
// from the system.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace qvx::client {

struct TunInterfaceSettings {
  std::string name;  // at most 15 bytes
  asio::ip::address_v4 address;
  std::uint8_t prefix = 0;  // becomes the netmask; no peer or broadcast address is set
  std::uint16_t mtu = 0;
};

// Packet slots for reading a burst from the device, allocated once: `count` slots of
// `slot_size` bytes in one block, reused for every burst.
class PacketBatch {
 public:
  PacketBatch(std::size_t count, std::size_t slot_size);
  std::size_t capacity() const { return lengths_.size(); }
  std::size_t size() const { return filled_; }
  std::span<const std::uint8_t> packet(std::size_t i) const {
    return {storage_.data() + i * slot_size_, lengths_[i]};
  }

 private:
  friend class TunDevice;
  std::vector<std::uint8_t> storage_;
  std::vector<std::size_t> lengths_;
  std::size_t slot_size_;
  std::size_t filled_ = 0;
};

class TunDevice {
 public:
  // Creates the interface and configures it: address, netmask, MTU, up. The error names the
  // step and the system's reason, e.g. "TUNSETIFF: Device or resource busy (os error 16)".
  static std::expected<TunDevice, std::string> create(const asio::any_io_executor& ex,
                                                      const TunInterfaceSettings& settings);

  const std::string& name() const { return name_; }

  // Waits until the device has a packet, then reads as many as are ready (at least one, at most
  // the batch's capacity) without waiting again. A read of zero bytes yields an empty packet.
  asio::awaitable<std::expected<void, std::error_code>> read_batch(PacketBatch& batch);

  // Writes one packet, repeating for any part not yet taken. A write that takes nothing fails
  // with std::errc::io_error.
  asio::awaitable<std::expected<void, std::error_code>> write_packet(
      std::span<const std::uint8_t> packet);

  // Reading and writing may run at the same time from two tasks (one of each at most).

 private:
  TunDevice(std::unique_ptr<asio::posix::stream_descriptor> fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}
  std::unique_ptr<asio::posix::stream_descriptor> fd_;  // movable, stable address for the ops
  std::string name_;
};

}  // namespace qvx::client
