#include "client/tun/tun_lock.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qvx::client {

// Leaves the queue on every way out of lock(): normal return, cancellation, or the coroutine
// frame being destroyed while it sleeps. A permit granted but never taken is passed on.
struct AsyncMutex::WaitScope {
  AsyncMutex& m;
  std::shared_ptr<Waiter> w;
  bool taken = false;
  ~WaitScope() {
    std::lock_guard l(m.mu_);
    if (w->granted) {
      if (!taken) m.unlock_locked();
    } else {
      m.waiters_.remove(w);
    }
  }
};

std::expected<AsyncMutex::Guard, std::error_code> AsyncMutex::try_lock() {
  std::lock_guard l(mu_);
  if (held_) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  held_ = true;
  return Guard(this);
}

asio::awaitable<std::expected<AsyncMutex::Guard, std::error_code>> AsyncMutex::lock() {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard l(mu_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(w);
  }
  WaitScope scope{*this, w};
  // The check and the start of the wait happen under mu_, as does unlock()'s cancel, so a permit
  // handed over just before the wait starts is not missed.
  // The initiation captures only plain pointers (`w` keeps the waiter alive): g++ 12 can destroy
  // temporaries of a co_await expression twice, so none of them may own anything.
  Waiter* waiter = w.get();
  auto start_wait = [this, waiter](auto handler) {
    std::lock_guard l(mu_);
    if (waiter->granted) {
      asio::post(waiter->timer.get_executor(),
                 [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
    } else {
      waiter->timer.async_wait(std::move(handler));
    }
  };
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(start_wait, token);
  std::lock_guard l(mu_);
  if (w->granted) {
    scope.taken = true;
    co_return Guard(this);
  }
  co_return std::unexpected(ec ? ec : std::make_error_code(std::errc::operation_canceled));
}

void AsyncMutex::unlock() {
  std::lock_guard l(mu_);
  unlock_locked();
}

void AsyncMutex::unlock_locked() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The permit passes straight to the first waiter; held_ stays true.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

AsyncMutex& tun_lock() {
  static auto* lock = new AsyncMutex;
  return *lock;
}

}  // namespace qvx::client
