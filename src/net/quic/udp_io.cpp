/*
 * Linux batched UDP I/O. tune_udp_socket enlarges the kernel buffers and turns on GRO. UdpSender
 * sends one buffer of back-to-back packets as a single UDP_SEGMENT datagram train, or through
 * sendmmsg once the kernel or device has refused that. RecvBatch receives up to 16 datagrams per
 * call into fixed 64 KiB slots. Call receive first, then read data, segment, from and from_len for
 * each index below its result; they read what that receive wrote and change at the next call.
 */
#include "net/quic/udp_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Fallback definitions so the file builds against headers that lack these option names; the values
// go to the kernel unchanged.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qvx::quic::detail {

void tune_udp_socket(int fd) {
  // 8 << 20 is 8388608 bytes per direction; every setsockopt result is ignored, so a refused size
  // leaves whatever the kernel granted.
  const int size = 8 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
  // Only root may pass net.core.[rw]mem_max; failure just leaves the capped size.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  // Receive trains whole: one system call and one socket buffer per train instead of per packet.
  const int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

SendOutcome UdpSender::send(int fd, const sockaddr* to, socklen_t to_len,
                            std::span<const std::uint8_t> data, std::size_t segment) {
  // A run that fits one segment, e.g. 1200 bytes with segment 1200, is a single packet and needs
  // no segmentation offload.
  if (!gso_ || data.size() <= segment) return send_mmsg(fd, to, to_len, data, segment);

  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  // Room for one control message carrying the 16-bit segment size that UDP_SEGMENT takes.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);

  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, 0);
    // The train leaves as one datagram, so any non-negative result counts all of data as sent.
    if (n >= 0) return {data.size(), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, EAGAIN};
    // EIO: the device cannot segment; EINVAL/ENOPROTOOPT/EOPNOTSUPP: the kernel has no GSO.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      // The flag stays cleared, so later calls go straight to sendmmsg; this call resends the same
      // run through it, so nothing is lost.
      gso_ = false;
      return send_mmsg(fd, to, to_len, data, segment);
    }
    return {0, errno};
  }
}

SendOutcome UdpSender::send_mmsg(int fd, const sockaddr* to, socklen_t to_len,
                                 std::span<const std::uint8_t> data, std::size_t segment) {
  constexpr std::size_t kMax = 64;
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iov{};
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t count = 0;
    // Cuts up to 64 packets starting at done; with 3000 bytes and segment 1200 the lengths are
    // 1200, 1200 and 600.
    for (std::size_t off = done; off < data.size() && count < kMax; off += segment, ++count) {
      iov[count] = {const_cast<std::uint8_t*>(data.data()) + off,
                    std::min(segment, data.size() - off)};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[count].msg_hdr.msg_namelen = to_len;
      msgs[count].msg_hdr.msg_iov = &iov[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {done, EAGAIN};
      return {done, errno};
    }
    // sendmmsg may accept fewer messages than offered; only accepted packets advance done, and the
    // next pass rebuilds the headers from there.
    for (int i = 0; i < n; ++i) done += iov[static_cast<std::size_t>(i)].iov_len;
  }
  return {done, 0};
}

// One 16 x 65536 byte block (1 MiB); each slot's iovec is fixed here and reused by every receive.
RecvBatch::RecvBatch() : buffers_(new std::uint8_t[kSlots * kSlotSize]) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    iov_[i] = {buffers_.get() + i * kSlotSize, kSlotSize};
  }
}

int RecvBatch::receive(int fd) {
  // The kernel overwrites msg_namelen, msg_controllen and msg_flags, so every header is reset
  // before each call.
  for (std::size_t i = 0; i < kSlots; ++i) {
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = control_[i].data();
    msgs_[i].msg_hdr.msg_controllen = kControl;
  }
  for (;;) {
    // MSG_DONTWAIT keeps this from blocking even on a blocking socket; an empty queue reports 0.
    int n = ::recvmmsg(fd, msgs_.data(), kSlots, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

std::span<std::uint8_t> RecvBatch::data(std::size_t i) {
  // A truncated datagram is bigger than anything we allow; hand ngtcp2 nothing of it.
  if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) return {};
  return {buffers_.get() + i * kSlotSize, msgs_[i].msg_len};
}

std::size_t RecvBatch::segment(std::size_t i) const {
  auto& hdr = const_cast<msghdr&>(msgs_[i].msg_hdr);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr; cm = CMSG_NXTHDR(&hdr, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) return static_cast<std::size_t>(seg);
    }
  }
  // Without a GRO size the slot holds one packet; a train of 1200, 1200 and 500 bytes has msg_len
  // 2900 and segment 1200.
  return msgs_[i].msg_len;
}

const sockaddr* RecvBatch::from(std::size_t i) const {
  return reinterpret_cast<const sockaddr*>(&addrs_[i]);
}

socklen_t RecvBatch::from_len(std::size_t i) const { return msgs_[i].msg_hdr.msg_namelen; }

}  // namespace qvx::quic::detail
