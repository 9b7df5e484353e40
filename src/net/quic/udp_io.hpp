#pragma once
// Batched UDP system calls on a non-blocking socket: recvmmsg into fixed slots, and sends of a
// run of equal-sized packets as one GSO datagram train (UDP_SEGMENT) or one sendmmsg.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qvx::quic::detail {

// Large kernel buffers keep a bulk transfer from dropping packets at the socket; as root the
// system limit is exceeded with the *FORCE options.
void tune_udp_socket(int fd);

struct SendOutcome {
  std::size_t sent = 0;  // bytes of the train that left (whole packets)
  int error = 0;         // 0, EAGAIN (socket full: retry the rest later) or another errno
};

class UdpSender {
 public:
  // Sends `data`, packets of `segment` bytes each (the last may be shorter), to `to`.
  SendOutcome send(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                   std::size_t segment);

 private:
  SendOutcome send_mmsg(int fd, const sockaddr* to, socklen_t to_len,
                        std::span<const std::uint8_t> data, std::size_t segment);
  bool gso_ = true;  // cleared when the kernel or the device refuses UDP_SEGMENT
};

// With UDP GRO (enabled by tune_udp_socket where the kernel has it) one slot may hold a train
// of packets from one sender, all of segment(i) bytes but the last.
class RecvBatch {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSlotSize = 65536;  // a whole GRO train

  RecvBatch();
  // Receives up to kSlots datagrams; returns their count, 0 when none is waiting, or -errno.
  int receive(int fd);
  std::span<std::uint8_t> data(std::size_t i);
  std::size_t segment(std::size_t i) const;  // packet size within data(i); its size when 1 packet
  const sockaddr* from(std::size_t i) const;
  socklen_t from_len(std::size_t i) const;

 private:
  static constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  std::unique_ptr<std::uint8_t[]> buffers_;
  std::array<mmsghdr, kSlots> msgs_{};
  std::array<iovec, kSlots> iov_{};
  std::array<sockaddr_storage, kSlots> addrs_{};
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kSlots> control_{};
};

}  // namespace qvx::quic::detail
