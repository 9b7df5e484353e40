#include <asio/experimental/awaitable_operators.hpp>

#include "bridge/stream_io.hpp"
#include "co_test.hpp"
#include "net/memory_pipe.hpp"

using namespace qvx;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

class MemoryPipe : public test::CoTest {};

std::string as_text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

TEST_F(MemoryPipe, EndsAreCleanOrAbrupt) {
  auto [a, b] = net::make_memory_pipe(ex());
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a->write(test::bytes("hello")));
    EXPECT_TRUE(co_await a->finish());
    std::uint8_t buf[16];
    auto n = co_await b->read_some(buf);
    EXPECT_EQ(as_text(std::span(buf, *n)), "hello");
    EXPECT_EQ(*co_await b->read_some(buf), 0u);  // clean end after the data
    EXPECT_FALSE(co_await a->write(test::bytes("late")));

    EXPECT_TRUE(co_await b->write(test::bytes("xy")));
    b->abort();
    n = co_await a->read_some(buf);
    EXPECT_EQ(*n, 2u);  // buffered bytes first, then the reset
    n = co_await a->read_some(buf);
    EXPECT_EQ(n.error(), asio::error::connection_reset);
  }());
  b.reset();  // a dropped end resets its direction and refuses the peer's writes
  run([&]() -> asio::awaitable<void> {
    auto w = co_await a->write(test::bytes("x"));
    EXPECT_EQ(w.error(), asio::error::broken_pipe);
  }());
}

// A read that loses a race consumes nothing; a writer blocked on a full buffer resumes.
TEST_F(MemoryPipe, CancelledReadLosesNothingAndWritesWaitForRoom) {
  auto [a, b] = net::make_memory_pipe(ex(), 16);
  run([&]() -> asio::awaitable<void> {
    std::uint8_t buf[64];
    auto raced = co_await (b->read_some(buf) || bridge::sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);

    std::string payload;
    for (int i = 0; i < 40; ++i) payload += static_cast<char>('a' + i % 26);
    std::string got;
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await a->write(test::bytes(payload)));
      EXPECT_TRUE(co_await a->finish());
    };
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        std::uint8_t small[7];
        auto n = co_await b->read_some(small);
        if (!n || *n == 0) break;
        EXPECT_LE(b->buffered(), 16u);
        got.append(reinterpret_cast<char*>(small), *n);
      }
    };
    co_await (writer() && reader());
    EXPECT_EQ(got, payload);
  }());
}

// A read under a time limit takes what has already arrived without the clock, and races only
// the part it has to wait for.
TEST_F(MemoryPipe, ExactReadWithinALimit) {
  auto [a, b] = net::make_memory_pipe(ex());
  run([&]() -> asio::awaitable<void> {
    std::uint8_t buf[6];
    // Everything already there: taken even under a zero limit.
    EXPECT_TRUE(co_await a->write(test::bytes("abcdef")));
    auto whole = co_await bridge::read_exact_within(*b, buf, 0ms);
    EXPECT_TRUE(whole && *whole);
    EXPECT_EQ(as_text(buf), "abcdef");

    // Half there, the rest later but in time.
    EXPECT_TRUE(co_await a->write(test::bytes("ghi")));
    auto late = [&]() -> asio::awaitable<void> {
      co_await bridge::sleep_for(5ms);
      EXPECT_TRUE(co_await a->write(test::bytes("jkl")));
    };
    auto r = co_await (bridge::read_exact_within(*b, buf, 2s) && late());
    EXPECT_TRUE(r && *r);
    EXPECT_EQ(as_text(buf), "ghijkl");

    // Half there, the rest never: the limit ends it.
    EXPECT_TRUE(co_await a->write(test::bytes("mno")));
    auto starved = co_await bridge::read_exact_within(*b, buf, 20ms);
    EXPECT_FALSE(starved.has_value());

    // The end of the stream before the last byte.
    EXPECT_TRUE(co_await a->write(test::bytes("p")));
    EXPECT_TRUE(co_await a->finish());
    auto cut = co_await bridge::read_exact_within(*b, buf, 2s);
    EXPECT_TRUE(cut.has_value() && !*cut && cut->error() == "early eof");
  }());
}
