// An operation started early and collected later: its result arrives whichever finishes first,
// and an owner that gives up stops it instead of leaving it waiting.
#include "net/eager_task.hpp"

#include <stdexcept>

#include "bridge/stream_io.hpp"
#include "co_test.hpp"
#include "net/memory_pipe.hpp"

using namespace qvx;
using namespace std::chrono_literals;

namespace {

class EagerTaskTest : public test::CoTest {};

asio::awaitable<int> after(std::chrono::milliseconds d, int value) {
  co_await bridge::sleep_for(d);
  co_return value;
}

asio::awaitable<int> fails() {
  co_await bridge::sleep_for(1ms);
  throw std::runtime_error("boom");
}

// Reads one byte from `in`; `outcome` records how the read ended.
asio::awaitable<int> read_one(std::shared_ptr<net::ByteStream> in, std::shared_ptr<std::string> outcome) {
  std::uint8_t b = 0;
  auto r = co_await in->read_some(std::span(&b, 1));
  *outcome = r ? "read" : r.error().message();
  co_return 0;
}

}  // namespace

TEST_F(EagerTaskTest, ResultComesWhicheverSideIsFirst) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The operation finishes while the owner is busy elsewhere.
    auto quick = after(1ms, 7);
    net::EagerTask early(ex, std::move(quick));
    co_await bridge::sleep_for(20ms);
    EXPECT_EQ(co_await early.get(), 7);
    // The owner asks first and waits.
    auto slow = after(20ms, 9);
    net::EagerTask late(ex, std::move(slow));
    EXPECT_EQ(co_await late.get(), 9);
    // What the operation throws reaches the owner.
    auto failing = fails();
    net::EagerTask thrown(ex, std::move(failing));
    bool caught = false;
    try {
      (void)co_await thrown.get();
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(caught);
  }());
}

TEST_F(EagerTaskTest, DroppedOwnerCancelsTheOperation) {
  auto [a, b] = net::make_memory_pipe(ex());
  std::shared_ptr<net::ByteStream> reader = std::move(b);
  auto outcome = std::make_shared<std::string>("pending");
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto waiting = read_one(reader, outcome);
      net::EagerTask task(ex, std::move(waiting));
      co_await bridge::sleep_for(5ms);
    }
    co_await bridge::sleep_for(5ms);
    // Without the cancellation the read would still be waiting: it would now see a clean end.
    (void)co_await a->finish();
  }());
  EXPECT_EQ(*outcome, make_error_code(asio::error::operation_aborted).message());
}
