#pragma once
// Exact reads, whole writes and deadlines over a ByteStream, with the error texts the relay
// protocol puts in its messages.
#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/byte_stream.hpp"

namespace qvx::bridge {

using Duration = std::chrono::steady_clock::duration;

// The text of a stream that ended before an exact read was complete.
inline constexpr std::string_view early_eof = "early eof";

// Reads exactly buf.size() bytes and not one more. Errors: "early eof" when the stream ends
// first, else the read error's message.
asio::awaitable<std::expected<void, std::string>> read_exact(net::ByteStream& in,
                                                             std::span<std::uint8_t> buf);

// Writes all of `data`. Error: the write error's message.
asio::awaitable<std::expected<void, std::string>> write_all(net::ByteStream& out,
                                                            std::span<const std::uint8_t> data);

// True once the operation running the calling coroutine has been asked to stop (it lost a
// `||` race). Checked before every nested wait: co_await on a nested coroutine after the
// signal throws, and an operation started after it would never see it.
inline bool stop_requested(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

inline asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Runs `op` with a time limit: its result, or nullopt when `limit` passed first (`op` is then
// cancelled and its partial work abandoned).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || sleep_for(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace qvx::bridge
