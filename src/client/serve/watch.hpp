#pragma once
// A watched value with one sender and any number of receivers: a receiver waits until a value
// newer than the last one it saw arrives, or until the sender is gone. The stop signal and the
// network-change signal of `run` are watches.
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qvx::client {

template <class T>
class Watch {
  // A waiting receiver sleeps on a timer of its own; a notification moves the timer's expiry to
  // the past on the timer's executor. That works whether the notification comes before the wait
  // starts or during it, and a cancelled wait (a lost `||` race) ends like any timer wait.
  using Wakeup = asio::steady_timer;

  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Wakeup>> waiters;

    void wake_all() {
      for (auto& w : waiters) {
        if (auto timer = w.lock())
          asio::post(timer->get_executor(), [timer] { timer->expires_at(Wakeup::time_point::min()); });
      }
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }

    void send(T value) {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      state_->wake_all();
    }
    // Receivers see the sender as gone.
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->wake_all();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // A copy is a receiver of its own: it has seen what the original saw, but waits on its own
    // wake-up slot so that two tasks never steal each other's notifications.
    Receiver(const Receiver& o) : state_(o.state_), seen_(o.seen_) {}
    Receiver& operator=(const Receiver& o) {
      state_ = o.state_, seen_ = o.seen_, wakeup_.reset();
      return *this;
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    T value() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    bool sender_gone() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed;
    }
    // True when a value newer than the last one seen is waiting (and marks it seen).
    bool take_change() {
      std::lock_guard lock(state_->mutex);
      if (state_->version == seen_) return false;
      seen_ = state_->version;
      return true;
    }

    // Waits for a new value (true, marked seen) or for the sender to go away (false). A
    // cancelled wait also returns false. The waits of one receiver run on one strand.
    asio::awaitable<bool> changed() {
      auto executor = co_await asio::this_coro::executor;
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->version != seen_) {
            seen_ = state_->version;
            co_return true;
          }
          if (state_->closed) co_return false;
          if (!wakeup_) {
            wakeup_ = std::make_shared<Wakeup>(executor);
            state_->waiters.push_back(wakeup_);
          }
          // Re-armed under the lock: a sender that changes the state after this point posts
          // its expiry after this wait has started.
          wakeup_->expires_at(Wakeup::time_point::max());
        }
        (void)co_await wakeup_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A wake-up is a notification, possibly a stale one (the loop re-checks), or our own
        // cancellation.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return false;
      }
    }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<Wakeup> wakeup_;
  };

  static std::pair<Sender, Receiver> make(T initial) {
    auto s = std::make_shared<State>();
    s->value = std::move(initial);
    return {Sender(s), Receiver(s)};
  }
};

using StopSignal = Watch<bool>::Receiver;            // true: stop
using NetworkChangeSignal = Watch<std::uint64_t>::Receiver;  // every new value: rebind

// Waits until `stop` turns true or its sender is gone.
inline asio::awaitable<void> wait_for_stop(StopSignal stop) {
  while (!stop.value()) {
    bool changed = co_await stop.changed();
    if (!changed) co_return;
  }
}

}  // namespace qvx::client
