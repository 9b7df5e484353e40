#pragma once
// An operation started now and collected later: for work that does not depend on what the
// caller is still waiting for, so both waits overlap. The owner and the operation must share
// one strand (or thread). Dropping the owner before the result was collected cancels the
// operation (just after, from the executor); it then finishes on its own, holding nothing of
// the owner's.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace qvx::net {

template <class T>
class EagerTask {
 public:
  EagerTask(const asio::any_io_executor& ex, asio::awaitable<T> op)
      : state_(std::make_shared<State>(ex)) {
    asio::co_spawn(ex, run(state_, std::move(op)),
                   asio::bind_cancellation_slot(state_->cancel.slot(), [s = state_](std::exception_ptr e) {
                     s->error = e;
                     s->done = true;
                     s->wake.cancel();
                   }));
  }
  EagerTask(const EagerTask&) = delete;
  EagerTask& operator=(const EagerTask&) = delete;
  ~EagerTask() {
    if (state_->done) return;
    // Through the executor rather than here: an owner destroyed because the runtime itself is
    // going away must not reach into an operation the runtime may already have destroyed, and
    // handlers still queued then are dropped without running.
    asio::post(state_->wake.get_executor(), [s = state_] {
      if (!s->done) s->cancel.emit(asio::cancellation_type::terminal);
    });
  }

  // The operation's result, once; waits if it is still running. Rethrows what it threw.
  asio::awaitable<T> get() {
    if (!state_->done)
      (void)co_await state_->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (state_->error) std::rethrow_exception(state_->error);
    co_return std::move(*state_->value);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancelled when the operation ends: the collector's wake-up
    asio::cancellation_signal cancel;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<T> op) {
    T value = co_await std::move(op);
    state->value.emplace(std::move(value));
  }

  std::shared_ptr<State> state_;
};

}  // namespace qvx::net
