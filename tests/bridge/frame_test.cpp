/*
 * Checks the relay frame format end to end on in-memory pipes. Each frame on the wire is a 4-byte
 * big-endian length L, a 12-byte nonce and the sealed body with its 16-byte tag, so L = 28 +
 * plaintext size. The fixture seals with one side's send key and reads with the other side's
 * receive key, and it also compares against recorded vectors. Further tests cover length bounds,
 * write and read failures byte by byte, errors that stay once seen, and a reader whose waits are
 * cancelled over and over.
 */
#include <asio/experimental/awaitable_operators.hpp>

#include "bridge/frame.hpp"
#include "bridge/relay_keys.hpp"
#include "bridge/stream_io.hpp"
#include "co_test.hpp"
#include "crypto/random.hpp"
#include "net/memory_pipe.hpp"
#include "test_vectors.hpp"
#include "util/hex.hpp"

using namespace qvx;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh random secret. `client` and `hub` come from the two derivations of that
// secret, so what one side's `send` seals only `recv` on the other side can open.
class Frame : public test::CoTest {
 protected:
  std::array<std::uint8_t, 32> secret = crypto::random_array<32>();
  bridge::RelayKeys client = bridge::derive_relay_keys(secret);
  bridge::RelayKeys hub = bridge::derive_hub_relay_keys(secret);

  // Feeds `wire` into a fresh pipe, ends it as asked, and reads one frame with `key`.
  bridge::FrameResult read_wire(const Bytes& wire, crypto::AesGcmOpener& key, bool reset = false,
                                std::size_t* left_unread = nullptr) {
    // The whole wire is written and the stream ended before reading starts, so the reader always
    // sees a complete, closed input.
    auto [w, r] = net::make_memory_pipe(ex());
    return run([&]() -> asio::awaitable<bridge::FrameResult> {
      EXPECT_TRUE(co_await w->write(wire));
      // `abort` makes the reader see a connection reset, while `finish` gives a clean end of
      // stream.
      if (reset)
        w->abort();
      else
        EXPECT_TRUE(co_await w->finish());
      auto result = co_await bridge::read_frame(*r, key);
      // Reports how many bytes stayed buffered after the read, so a caller can check that the
      // reader stopped at the header.
      if (left_unread) *left_unread = r->buffered();
      co_return result;
    }());
  }

  // The wire bytes of one frame written with `key`.
  Bytes seal(crypto::AesGcmSealer& key, const Bytes& plaintext) {
    // The frame is written in one run with no reader running, so the pipe needs room for a whole
    // maximum-size frame. The larger size argument is there for that.
    auto [w, r] = net::make_memory_pipe(ex(), std::size_t{1} << 20);
    run([&]() -> asio::awaitable<void> {
      auto ok = co_await bridge::write_frame(*w, key, plaintext);
      EXPECT_TRUE(ok);
    }());
    // Everything the writer produced is still buffered, so this size is the exact wire length of
    // the frame.
    Bytes wire(r->buffered());
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await bridge::read_exact(*r, wire)); }());
    return wire;
  }
};

// Builds a big-endian length prefix, most significant byte first. For example, 31 gives {0, 0, 0,
// 31}.
Bytes header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Frames sealed by an independent implementation, and the key derivation behind them.
TEST_F(Frame, RelayVectors) {
  // Each case holds a 32-byte shared secret, the expected key bytes, and frames tagged with a
  // direction.
  const auto cases = test::load_vectors("relay.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto secret_bytes = test::hex_field(c, "shared_secret");
    ASSERT_EQ(secret_bytes.size(), 32u);
    std::array<std::uint8_t, 32> s{};
    std::copy(secret_bytes.begin(), secret_bytes.end(), s.begin());
    auto client_keys = bridge::derive_relay_keys(s);
    auto hub_keys = bridge::derive_hub_relay_keys(s);

    for (const auto& f : c.at("frames")) {
      const bool c2s = f.at("direction").get<std::string>() == "c2s";
      // Frames from the client to the hub ("c2s") open with the hub's receive key. Frames the
      // other way open with the client's receive key.
      auto got = read_wire(test::hex_field(f, "wire"), c2s ? hub_keys.recv : client_keys.recv);
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(util::to_hex(**got), util::to_hex(test::hex_field(f, "plaintext")));
    }

    // The derived key bytes themselves: what each side seals opens under the vector's keys.
    const std::pair<crypto::AesGcmSealer*, const char*> directions[] = {
        {&client_keys.send, "send_c2s"}, {&hub_keys.send, "recv_s2c"}};
    // Sealing with a derived send key and opening with a key built from the vector's bytes shows
    // the derived key is byte-for-byte the expected one. The test never reads the key out
    // directly.
    for (const auto& [sealer, name] : directions) {
      const auto key_bytes = test::hex_field(c, name);
      ASSERT_EQ(key_bytes.size(), 32u);
      std::array<std::uint8_t, 32> k{};
      std::copy(key_bytes.begin(), key_bytes.end(), k.begin());
      crypto::AesGcmOpener opener(k);
      auto got = read_wire(seal(*sealer, {1, 2, 3}), opener);
      EXPECT_TRUE(got && got->has_value()) << name;
    }
  }
}

// The two directions use different keys: nothing sealed for one opens in the other.
TEST_F(Frame, DirectionsDoNotMix) {
  const Bytes pt = {'x'};
  auto c2s_wire = seal(client.send, pt);
  // Opening with the sender's own receive key must fail, while the peer's receive key gives the
  // plaintext back.
  EXPECT_EQ(read_wire(c2s_wire, client.recv).error(), "relay frame failed authentication");
  EXPECT_EQ(read_wire(c2s_wire, hub.recv).value().value(), pt);
  auto s2c_wire = seal(hub.send, pt);
  EXPECT_EQ(read_wire(s2c_wire, hub.recv).error(), "relay frame failed authentication");
  EXPECT_EQ(read_wire(s2c_wire, client.recv).value().value(), pt);
}

TEST_F(Frame, LengthBoundsOnTheWire) {
  // Covers the empty frame, one byte, a mid size and the largest allowed plaintext.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32768}, bridge::max_frame_plaintext}) {
    const Bytes pt(n, 0x5A);
    const auto wire = seal(client.send, pt);
    // For n = 3 the frame is 4 + 12 + 3 + 16 = 35 bytes and the header holds 31.
    ASSERT_EQ(wire.size(), 4 + 12 + n + 16);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), header(static_cast<std::uint32_t>(28 + n)));
    auto got = read_wire(wire, hub.recv);
    ASSERT_TRUE(got && got->has_value()) << n;
    EXPECT_EQ(**got, pt);
  }
}

TEST_F(Frame, TooLargeWritesNothing) {
  auto [w, r] = net::make_memory_pipe(ex());
  auto result = run(bridge::write_frame(*w, client.send, Bytes(bridge::max_frame_plaintext + 1)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "relay frame too large (65537 > 65536)");
  // The size check comes before any write, so not even the header reaches the pipe.
  EXPECT_EQ(r->buffered(), 0u);
}

// One writer per direction reuses its buffer: frames shrinking after a large one keep their
// own length, and a refused frame leaves the writer usable.
TEST_F(Frame, FrameWriterReusesItsBuffer) {
  auto [w, r] = net::make_memory_pipe(ex());
  // Frames shrink after a full 65536-byte one and include an empty one. A reused buffer that kept
  // a stale length would show up as a mismatch when read back.
  const std::vector<Bytes> sizes = {Bytes(65536, 1), Bytes(3, 2), Bytes{}, Bytes(40000, 3), Bytes(1, 4)};
  run([&]() -> asio::awaitable<void> {
    bridge::FrameWriter writer(*w, client.send);
    for (const auto& pt : sizes) EXPECT_TRUE(co_await writer.write(pt));
    const Bytes too_big(65537);
    auto refused = co_await writer.write(too_big);
    EXPECT_EQ(refused.error(), "relay frame too large (65537 > 65536)");
    const Bytes last(2, 5);
    EXPECT_TRUE(co_await writer.write(last));
    EXPECT_TRUE(co_await w->finish());
    bridge::FrameReader reader(*r, hub.recv);
    for (const auto& pt : sizes) EXPECT_EQ((co_await reader.read()).value().value(), pt);
    EXPECT_EQ((co_await reader.read()).value().value(), last);
    EXPECT_FALSE((co_await reader.read()).value().has_value());
  }());
}

TEST_F(Frame, WriteFailuresNameTheStep) {
  // `write_frame` issues three writes in order: header, nonce, body. Failing the Nth write shows
  // which step the error message names.
  const std::pair<int, std::string> cases[] = {
      {1, "relay frame header: Broken pipe"},
      {2, "relay frame nonce: Broken pipe"},
      {3, "relay frame body: Broken pipe"},
  };
  for (const auto& [fail_at, error] : cases) {
    auto [w, r] = net::make_memory_pipe(ex());
    test::FailingWrites failing(*w, fail_at);
    auto result = run(bridge::write_frame(failing, client.send, Bytes{1, 2}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
}

// How the reader ends for each way a stream can go wrong.
TEST_F(Frame, ReaderErrorTable) {
  // `good` carries a 2-byte plaintext, so its header says 30. It is cut or relabelled below to
  // build the body cases.
  const auto good = seal(hub.send, {'o', 'k'});
  struct Case {
    std::string name;
    Bytes wire;
    bool reset;
    std::string error;  // empty: a clean end of stream
  };
  const Bytes trailing(100, 0xEE);
  // The valid lengths run from 28 to 65564, so 27 and 65565 are the first values outside on each
  // side.
  const Case cases[] = {
      {"end before a frame", {}, false, ""},
      {"end after 1 length byte", {0}, false, "relay frame header: early eof"},
      {"end after 2 length bytes", {0, 0}, false, "relay frame header: early eof"},
      {"end after 3 length bytes", {0, 0, 0}, false, "relay frame header: early eof"},
      {"reset before a frame", {}, true, "relay frame header: Connection reset by peer"},
      {"reset inside the length", {0, 0}, true, "relay frame header: Connection reset by peer"},
      {"length 27", concat(header(27), trailing), false, "relay frame length out of range: 27"},
      {"length 0", concat(header(0), trailing), false, "relay frame length out of range: 0"},
      {"length 65565", concat(header(65565), trailing), false,
       "relay frame length out of range: 65565"},
      {"length 2^32-1", concat(header(0xFFFFFFFF), trailing), false,
       "relay frame length out of range: 4294967295"},
      {"end inside the nonce", Bytes(good.begin(), good.begin() + 10), false,
       "relay frame body: early eof"},
      {"end inside the body", Bytes(good.begin(), good.end() - 1), false,
       "relay frame body: early eof"},
      {"reset inside the body", Bytes(good.begin(), good.end() - 1), true,
       "relay frame body: Connection reset by peer"},
      {"L = 28 but body for L = 30", concat(header(28), Bytes(good.begin() + 4, good.end())),
       false, "relay frame failed authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t left = 0;
    auto got = read_wire(c.wire, client.recv, c.reset, &left);
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    // Only the out-of-range length cases carry trailing bytes, and those bytes must all still be
    // unread.
    if (c.name.starts_with("length")) {
      EXPECT_EQ(left, trailing.size());  // nothing after the bad length was read
    }
  }
}

// L = 28 and L = 65564 are accepted as they stand on the wire.
TEST_F(Frame, BoundaryLengthsAccepted) {
  EXPECT_EQ(read_wire(seal(hub.send, {}), client.recv).value().value(), Bytes{});
  const auto max = seal(hub.send, Bytes(65536, 1));
  // 65536 plaintext bytes plus 28 gives the largest accepted header value, 65564.
  EXPECT_EQ(Bytes(max.begin(), max.begin() + 4), header(65564));
  EXPECT_EQ(read_wire(max, client.recv).value().value().size(), 65536u);
}

TEST_F(Frame, EveryFlippedBitFailsAuthentication) {
  const auto wire = seal(client.send, {'s', 'e', 'c', 'r', 'e', 't', '!'});
  // Starts at bit 32 to skip the length header. Flipping a header bit would change L and end in a
  // length or early-eof error instead of failing authentication.
  for (std::size_t bit = 4 * 8; bit < wire.size() * 8; ++bit) {
    auto bad = wire;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto got = read_wire(bad, hub.recv);
    ASSERT_FALSE(got) << "bit " << bit;
    EXPECT_EQ(got.error(), "relay frame failed authentication") << "bit " << bit;
  }
}

TEST_F(Frame, SamePlaintextTwiceDiffersOnTheWire) {
  const Bytes pt(64, 'a');
  const auto first = seal(client.send, pt);
  const auto second = seal(client.send, pt);
  EXPECT_NE(first, second);
  // Bytes 4 to 15 are the nonce. A fresh nonce for each frame is what makes the two wires differ.
  EXPECT_NE(Bytes(first.begin() + 4, first.begin() + 16), Bytes(second.begin() + 4, second.begin() + 16));
}

// Frames in a row, the clean end right after the last one, and errors that stay.
TEST_F(Frame, SequenceThenEndAndStickyErrors) {
  auto [w, r] = net::make_memory_pipe(ex());
  run([&]() -> asio::awaitable<void> {
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(co_await bridge::write_frame(*w, hub.send, Bytes(i, i)));
    EXPECT_TRUE(co_await w->finish());
    bridge::FrameReader reader(*r, client.recv);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ((co_await reader.read()).value().value(), Bytes(i, i));
    // Reading again after the clean end must keep reporting the end, not an error.
    for (int again = 0; again < 2; ++again) {
      auto end = co_await reader.read();
      EXPECT_TRUE(end && !end->has_value());
    }
  }());

  auto [w2, r2] = net::make_memory_pipe(ex());
  run([&]() -> asio::awaitable<void> {
    // A header of 5 is below the 28 minimum, so the reader fails without waiting for a body.
    EXPECT_TRUE(co_await w2->write(header(5)));
    bridge::FrameReader reader(*r2, client.recv);
    EXPECT_EQ((co_await reader.read()).error(), "relay frame length out of range: 5");
    const Bytes one(1, 1);
    EXPECT_TRUE(co_await bridge::write_frame(*w2, hub.send, one));
    // A valid frame written after the failure does not clear it. The reader keeps returning the
    // first error.
    EXPECT_EQ((co_await reader.read()).error(), "relay frame length out of range: 5");
  }());
}

// A reader raced against other work loses nothing, whether it is cancelled mid-frame or its
// completed frame is discarded by the race: frames dribble in byte by byte while the consumer
// keeps abandoning the wait.
TEST_F(Frame, RacedReaderLosesNothing) {
  auto [w, r] = net::make_memory_pipe(ex());
  std::vector<Bytes> sent;
  // Sizes go from 0 to 69 bytes (i * 13 % 70), so small and empty frames are mixed with ones that
  // span many 7-byte chunks.
  for (std::size_t i = 0; i < 20; ++i) sent.push_back(Bytes(i * 13 % 70, static_cast<std::uint8_t>(i)));

  spawn([&]() -> asio::awaitable<void> {
    // The frames are sealed into a side pipe first. Their bytes are then fed to `w` seven at a
    // time, with short pauses, so frame boundaries fall inside chunks.
    auto [pw, pr] = net::make_memory_pipe(ex());
    for (const auto& pt : sent) EXPECT_TRUE(co_await bridge::write_frame(*pw, hub.send, pt));
    Bytes wire(pr->buffered());
    EXPECT_TRUE(co_await bridge::read_exact(*pr, wire));
    for (std::size_t i = 0; i < wire.size(); i += 7) {
      const std::size_t n = std::min<std::size_t>(7, wire.size() - i);
      EXPECT_TRUE(co_await w->write(std::span(wire).subspan(i, n)));
      co_await bridge::sleep_for(i % 3 == 0 ? 0ms : 1ms);
    }
    EXPECT_TRUE(co_await w->finish());
  });

  std::vector<Bytes> got;
  int lost_races = 0;
  run([&]() -> asio::awaitable<void> {
    bridge::FrameReader reader(*r, client.recv);
    for (;;) {
      // Racing `wait()` against a zero-length sleep cancels the wait whenever the timer wins.
      // Index 1 means the sleep finished first.
      auto raced = co_await (reader.wait() || bridge::sleep_for(0ms));
      // A wait that returned without a complete frame also counts as a lost race. `take()` is only
      // called once `ready()` says a frame or end is held.
      if (raced.index() == 1 || !reader.ready()) {
        ++lost_races;
        continue;
      }
      auto f = reader.take();
      EXPECT_TRUE(f);
      // An error or the clean end stops the loop. Only real frames are collected.
      if (!f || !f->has_value()) break;
      got.push_back(std::move(**f));
    }
  }());
  EXPECT_EQ(got, sent);
  // At least one race must have been lost, or the test would not have exercised the cancelled-wait
  // path.
  EXPECT_GT(lost_races, 0);
}
