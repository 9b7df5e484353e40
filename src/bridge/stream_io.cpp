/*
 * Implements the exact read, the deadline-bounded exact read and the whole write over a
 * ByteStream, turning error codes into their message texts.
 */
#include "bridge/stream_io.hpp"

namespace qvx::bridge {

asio::awaitable<std::expected<void, std::string>> read_exact(net::ByteStream& in,
                                                             std::span<std::uint8_t> buf) {
  const auto cs = co_await asio::this_coro::cancellation_state;
  while (!buf.empty()) {
    if (stop_requested(cs))
      co_return std::unexpected(make_error_code(asio::error::operation_aborted).message());
    auto n = co_await in.read_some(buf);
    if (!n) co_return std::unexpected(n.error().message());
    // A zero-byte read means the stream ended before buf was filled.
    if (*n == 0) co_return std::unexpected(std::string(early_eof));
    // Moves past the bytes just read, so the loop ends exactly when buf is full.
    buf = buf.subspan(*n);
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::optional<std::expected<void, std::string>>> read_exact_within(
    net::ByteStream& in, std::span<std::uint8_t> buf, Duration limit) {
  const std::size_t ready = in.read_ready(buf);
  if (ready == buf.size()) co_return std::expected<void, std::string>{};
  // Example: a 32-byte buf with 20 bytes ready leaves only the last 12 for read_exact under the
  // deadline; with all 32 ready, no timer is started.
  auto rest = read_exact(in, buf.subspan(ready));
  co_return co_await with_deadline(std::move(rest), limit);
}

asio::awaitable<std::expected<void, std::string>> write_all(net::ByteStream& out,
                                                            std::span<const std::uint8_t> data) {
  auto r = co_await out.write(data);
  if (!r) co_return std::unexpected(r.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace qvx::bridge
