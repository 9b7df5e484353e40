#pragma once
// Wakes coroutines waiting on a connection's strand, condition-variable style: waiters re-check
// their condition in a loop, so a notify with no waiter is simply not needed. A timer that never
// expires is the wait; cancelling it is the notify.
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qvx::quic::detail {

class Signal {
 public:
  template <class Executor>
  explicit Signal(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() { co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace qvx::quic::detail
