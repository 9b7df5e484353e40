#pragma once
// An asynchronous mutex with one permit, and the process-wide TUN lock built on it.

#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace qvx::client {

class AsyncMutex {
 public:
  // Holds the permit; gives it to the next waiter when dropped.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const { return m_ != nullptr; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits without a time limit until the permit is free; waiters are served in arrival order.
  // Fails only when the wait is cancelled (or its task is dropped), and then holds nothing.
  asio::awaitable<std::expected<Guard, std::error_code>> lock();

  // Takes the permit if it is free at once.
  std::expected<Guard, std::error_code> try_lock();

 private:
  // A waiter sleeps on its own timer, set to never expire; unlock() hands the permit over by
  // marking it granted and cancelling the timer. The waiter's executor is its own, so one mutex
  // serves tasks of any runtime.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  struct WaitScope;

  void unlock();
  void unlock_locked();  // with mu_ held

  std::mutex mu_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The TUN lock: one TUN session per process may hold it, from before it opens its relay stream
// until its routes and kill switch are removed, so a new session can never create its interface,
// routes or table while an old one still owns them. A static object, never freed (it outlives
// every session, whatever order the process ends in).
AsyncMutex& tun_lock();

}  // namespace qvx::client
