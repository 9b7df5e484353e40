#pragma once
// The async byte stream that the relay protocol runs on: a QUIC stream, a TCP socket or an
// in-memory pipe in tests. Implementations may be used from tasks on any thread.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace qvx::net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buf` (which is not empty) and returns the count, or 0 at a
  // clean end of stream (the peer finished its side).
  virtual asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buf) = 0;

  // Takes bytes already received, up to buf.size(), without waiting, and returns how many: 0
  // when none are ready, or when this stream cannot tell without waiting. The end of the stream
  // and errors are left for read_some to report. Lets a reader skip its time limit when what
  // it needs has already arrived.
  virtual std::size_t read_ready(std::span<std::uint8_t> buf) {
    (void)buf;
    return 0;
  }

  // Writes all of `data`, waiting while the transport applies back-pressure.
  virtual asio::awaitable<std::expected<void, std::error_code>> write(
      std::span<const std::uint8_t> data) = 0;

  // Ends the sending side (FIN); reading goes on.
  virtual asio::awaitable<std::expected<void, std::error_code>> finish() = 0;
};

}  // namespace qvx::net
