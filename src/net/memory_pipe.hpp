#pragma once
// An in-memory duplex pipe: two ByteStream ends, each writing into the other's receive buffer.
// For tests and benchmarks. All operations on both ends must run on one thread (one
// io_context run by a single thread, or one strand).
//
// Semantics follow a transport stream: finish() is a clean end for the peer's reads after the
// buffered bytes; destroying an end or calling abort() without finish() makes the peer's reads
// fail with connection_reset (after the buffered bytes) and its writes fail with broken_pipe.
// Reads and writes support per-operation cancellation (racing them with `||`): a cancelled
// read consumes nothing and reports operation_aborted.
#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "net/byte_stream.hpp"

namespace qvx::net {

namespace detail {

// One direction: bytes written by one end and not yet read by the other.
struct PipeDirection {
  PipeDirection(const asio::any_io_executor& ex, std::size_t cap)
      : capacity(cap), reader_wake(ex), writer_wake(ex) {}

  std::vector<std::uint8_t> buf;
  std::size_t head = 0;
  std::size_t capacity;
  bool finished = false;     // the writer sent its end
  bool reset = false;        // the writer went away without finishing
  bool reader_gone = false;  // the reading end was destroyed
  asio::steady_timer reader_wake;  // waited on by a blocked reader, cancelled to wake it
  asio::steady_timer writer_wake;  // waited on by a writer blocked on a full buffer

  std::size_t available() const { return buf.size() - head; }
};

// Cancellation of the operation in progress. Checked before every wait as well as after it: a
// wait started after the cancellation signal was emitted would never be woken by it.
inline bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace detail

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<detail::PipeDirection> in,
               std::shared_ptr<detail::PipeDirection> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() override {
    abort();
    in_->reader_gone = true;
    in_->writer_wake.cancel();
  }

  std::size_t read_ready(std::span<std::uint8_t> buf) override {
    detail::PipeDirection& d = *in_;
    const std::size_t n = std::min(buf.size(), d.available());
    if (n == 0) return 0;
    std::memcpy(buf.data(), d.buf.data() + d.head, n);
    d.head += n;
    if (d.head == d.buf.size()) {
      d.buf.clear();
      d.head = 0;
    }
    d.writer_wake.cancel();
    return n;
  }

  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buf) override {
    for (;;) {
      detail::PipeDirection& d = *in_;
      if (const std::size_t n = read_ready(buf); n > 0) co_return n;
      if (d.finished) co_return 0;
      if (d.reset) co_return std::unexpected(make_error_code(asio::error::connection_reset));
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (detail::cancelled(cs))
        co_return std::unexpected(make_error_code(asio::error::operation_aborted));
      d.reader_wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await d.reader_wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (detail::cancelled(cs))
        co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
  }

  asio::awaitable<std::expected<void, std::error_code>> write(
      std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      detail::PipeDirection& d = *out_;
      if (d.reader_gone || d.finished || d.reset)
        co_return std::unexpected(make_error_code(asio::error::broken_pipe));
      const std::size_t room = d.capacity - std::min(d.capacity, d.available());
      if (room == 0) {
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (detail::cancelled(cs))
          co_return std::unexpected(make_error_code(asio::error::operation_aborted));
        d.writer_wake.expires_at(asio::steady_timer::time_point::max());
        (void)co_await d.writer_wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (detail::cancelled(cs))
          co_return std::unexpected(make_error_code(asio::error::operation_aborted));
        continue;
      }
      const std::size_t n = std::min(room, data.size());
      if (d.head > 0 && d.head >= d.buf.size() / 2) {
        d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<std::ptrdiff_t>(d.head));
        d.head = 0;
      }
      d.buf.insert(d.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      d.reader_wake.cancel();
    }
    co_return std::expected<void, std::error_code>{};
  }

  asio::awaitable<std::expected<void, std::error_code>> finish() override {
    if (!out_->reset) {
      out_->finished = true;
      out_->reader_wake.cancel();
    }
    co_return std::expected<void, std::error_code>{};
  }

  // Ends the sending side abruptly (like a stream reset), unless it was already finished.
  void abort() {
    if (out_->finished || out_->reset) return;
    out_->reset = true;
    out_->reader_wake.cancel();
  }

  // Bytes written by the peer and not read yet.
  std::size_t buffered() const { return in_->available(); }

 private:
  std::shared_ptr<detail::PipeDirection> in_;
  std::shared_ptr<detail::PipeDirection> out_;
};

// Two connected ends. `capacity` bounds each direction's buffer; a writer waits when it is full.
inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_memory_pipe(
    const asio::any_io_executor& ex, std::size_t capacity = std::size_t{1} << 20) {
  auto a_to_b = std::make_shared<detail::PipeDirection>(ex, capacity);
  auto b_to_a = std::make_shared<detail::PipeDirection>(ex, capacity);
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b),
          std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace qvx::net
