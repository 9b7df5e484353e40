/*
 * Exercises AsyncMutex, the lock behind tun_lock(). lock() is awaited and yields a guard that
 * tests false when the wait was cancelled, while try_lock() returns a guard that is true or false
 * at once. release() or the guard going out of scope hands the lock on to the earliest remaining
 * waiter. The cases cover arrival order, cancellation through the || awaitable operator, a waiter
 * destroyed after being handed the lock, and contention across threads and two io_contexts.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <thread>
#include <vector>

#include "client/tun/tun_lock.hpp"

using namespace qvx::client;
using namespace std::chrono_literals;

namespace {

// One task: take the lock, note the entry, hold it across a yield, note the exit.
asio::awaitable<void> hold(AsyncMutex& m, std::vector<std::string>& log, std::string name) {
  // A false guard means the wait ended by cancellation and nothing is held.
  auto g = co_await m.lock();
  if (!g) {
    log.push_back(name + " cancelled");
    co_return;
  }
  log.push_back(name + " in");
  // The 5 ms wait yields while holding the lock, so the other tasks run, queue up, and would show
  // up inside if holders overlapped.
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  co_await t.async_wait(asio::use_awaitable);
  log.push_back(name + " out");
}

}  // namespace

TEST(TunLock, AdmitsOneHolderAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> log;
  // Spawned in order a, b, c, and the log expects them to enter in that same order.
  for (const char* n : {"a", "b", "c"}) asio::co_spawn(io, hold(m, log, n), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_TRUE(m.try_lock());  // free again at the end
}

TEST(TunLock, ACancelledWaiterLeavesTheQueueAndHoldsNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> log;
  // Taken outside any coroutine, so both tasks below start out waiting.
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  // b gives up waiting after 10 ms; c waits on.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    // The timer wins at 10 ms, and || cancels hold while it is still waiting in lock(), which logs
    // "b cancelled".
    co_await (hold(m, log, "b") || t.async_wait(asio::use_awaitable));
  }, asio::detached);
  asio::co_spawn(io, hold(m, log, "c"), asio::detached);
  // At 30 ms the lock is freed; c gets it because b has already left the queue.
  asio::steady_timer release(io, 30ms);
  release.async_wait([&](std::error_code) { first->release(); });
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"b cancelled", "c in", "c out"}));
  EXPECT_TRUE(m.try_lock());
}

TEST(TunLock, ADroppedWaiterPassesAGrantedPermitOn) {
  AsyncMutex m;
  std::vector<std::string> log;
  auto first = m.try_lock();
  {
    asio::io_context io;
    asio::co_spawn(io, hold(m, log, "dropped"), asio::detached);
    // poll runs the ready handlers only, so hold starts and suspends inside lock().
    io.poll();  // now queued
    first->release();  // the permit is handed to the queued waiter, which never runs again
  }  // the io_context and the waiting frame are destroyed here
  // "dropped in" is never logged, because the frame is destroyed before it resumes.
  EXPECT_TRUE(log.empty());
  // Destroying the waiting frame gave the handed-over lock back.
  EXPECT_TRUE(m.try_lock());
}

TEST(TunLock, HoldsUnderThreadsAndTasksOfSeveralRuntimes) {
  AsyncMutex m;
  int inside = 0, max_inside = 0, entries = 0;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await m.lock();
      EXPECT_TRUE(g);
      max_inside = std::max(max_inside, ++inside);
      ++entries;
      // Yields while inside, so other tasks on either context get a chance to enter if exclusion
      // were broken.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --inside;
    }
  };
  asio::io_context a, b;
  for (int i = 0; i < 3; ++i) asio::co_spawn(a, task(), asio::detached), asio::co_spawn(b, task(), asio::detached);
  // a is run by two threads and b by one, so holders contend across threads as well as across
  // contexts.
  std::thread ta([&] { a.run(); }), ta2([&] { a.run(); }), tb([&] { b.run(); });
  ta.join(), ta2.join(), tb.join();
  // max_inside would exceed 1 if two holders had ever been inside at once.
  EXPECT_EQ(max_inside, 1);
  // 6 tasks times 200 rounds each.
  EXPECT_EQ(entries, 1200);
  EXPECT_TRUE(m.try_lock());
}

// tun_lock() hands back the same object on every call.
TEST(TunLock, IsOneProcessWideObject) { EXPECT_EQ(&tun_lock(), &tun_lock()); }
