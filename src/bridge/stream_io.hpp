#pragma once
// Exact reads, whole writes and deadlines over a ByteStream, with the error texts the relay
// protocol puts in its messages.
#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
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

namespace detail {

// A time limit on one operation: the timer, and the signal that cancels the operation when the
// timer expires or when the caller itself is cancelled. Racing with `||` would start the
// operation and a sleeping coroutine each in a coroutine of their own and collect both; here
// only the operation is spawned and the timer is a plain callback, which saves several trips
// through the scheduler on every relay set-up.
struct DeadlineRace {
  DeadlineRace(const asio::any_io_executor& ex, Duration limit) : timer(ex, limit) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  bool expired = false;
};

inline std::shared_ptr<DeadlineRace> start_deadline(const asio::any_io_executor& ex, Duration limit,
                                                    asio::cancellation_slot caller) {
  auto race = std::make_shared<DeadlineRace>(ex, limit);
  race->timer.async_wait([race](std::error_code ec) {
    if (ec) return;
    race->expired = true;
    race->cancel.emit(asio::cancellation_type::terminal);
  });
  if (caller.is_connected())
    caller.assign([race](asio::cancellation_type type) { race->cancel.emit(type); });
  return race;
}

inline void end_deadline(DeadlineRace& race, asio::cancellation_slot caller) {
  if (caller.is_connected()) caller.clear();
  race.timer.cancel();
}

}  // namespace detail

// Runs `op` with a time limit: its result, or nullopt when `limit` passed first (`op` is then
// cancelled and its partial work abandoned). Cancelling the caller cancels `op`.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, Duration limit) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_slot caller = cs.slot();
  auto race = detail::start_deadline(ex, limit, caller);
  auto token = asio::bind_cancellation_slot(race->cancel.slot(),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  auto [error, result] = co_await asio::co_spawn(ex, std::move(op), std::move(token));
  detail::end_deadline(*race, caller);
  if (race->expired) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(result));
}

namespace detail {
inline asio::awaitable<bool> completed(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}
}  // namespace detail

// read_exact within `limit`: nullopt when the limit passed first. Bytes that have already
// arrived are taken at once, and only a read that has to wait runs against the clock, which
// saves the timer and the extra task when the peer's bytes came in one packet.
asio::awaitable<std::optional<std::expected<void, std::string>>> read_exact_within(
    net::ByteStream& in, std::span<std::uint8_t> buf, Duration limit);

// The same for an operation without a result: true when it ended before `limit` passed.
inline asio::awaitable<bool> ends_within(asio::awaitable<void> op, Duration limit) {
  // Named, not a temporary: g++ 12 mishandles class temporaries inside a co_await expression.
  auto wrapped = detail::completed(std::move(op));
  auto done = co_await with_deadline(std::move(wrapped), limit);
  co_return done.has_value();
}

}  // namespace qvx::bridge
