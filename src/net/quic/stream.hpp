#pragma once
// A bidirectional QUIC stream as a byte stream. Owned by shared_ptr; usable from tasks on any
// thread. When its connection ends, reads and writes fail with an error instead of hanging.
#include <cstdint>
#include <memory>

#include "net/byte_stream.hpp"

namespace qvx::quic {

namespace detail {
struct StreamState;
}

class Stream final : public net::ByteStream {
 public:
  explicit Stream(std::shared_ptr<detail::StreamState> state);
  // Dropping the last handle of an unfinished stream resets it (code 0); of a finished one,
  // stops reading what the peer still sends. Data already written is still delivered.
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Errors: connection_reset (the peer reset the stream), connection_aborted (the connection
  // ended or we reset the stream).
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buf) override;
  // Bytes already received, without waiting; always 0 when called off the connection's strand.
  std::size_t read_ready(std::span<std::uint8_t> buf) override;
  // Returns once `data` is queued; waits while too much is unacknowledged. Errors:
  // broken_pipe (after finish or reset, or the peer sent STOP_SENDING), connection_aborted.
  asio::awaitable<std::expected<void, std::error_code>> write(
      std::span<const std::uint8_t> data) override;
  asio::awaitable<std::expected<void, std::error_code>> finish() override;
  // Abandons both directions with an application error code (RESET_STREAM + STOP_SENDING).
  void reset(std::uint64_t code);

  std::int64_t id() const;

 private:
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace qvx::quic
