/*
 * Tests open_relay, which opens a stream through any type meeting BidiStreamOpener, runs the key
 * exchange, sends an encrypted relay request and waits for the hub's status frame. Scripted hubs
 * run on the far end of in-memory pipes (PipeConnection) or behind a loopback TCP acceptor
 * (TcpConnection); echo_hub plays a full hub, and exchange_payload drives the client's payload
 * phase against it. A table maps each status byte, silence, wrong key, foreign tag, bad host and
 * failed open to the message the caller sees. Further tests check when the status deadline starts,
 * the TUN request and its timeout text, several relays at once over TCP, and a refused connection.
 */
#include <asio/ip/tcp.hpp>

#include <functional>

#include "bridge/relay_proto.hpp"
#include "co_test.hpp"
#include "crypto/random.hpp"
#include "net/memory_pipe.hpp"
#include "net/tcp_stream.hpp"

using namespace qvx;
using namespace std::chrono_literals;
using bridge::RelayError;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Used for the hub-side calls and, through kTimeouts, for the client; scripts sleep multiples of
// it to outlast the client.
constexpr auto kDeadline = 150ms;
// Both timeouts of open_relay get the same value, so every client-side limit in these tests is
// kDeadline.
const bridge::RelayTimeouts kTimeouts{kDeadline, kDeadline};

// Completion handler for co_spawn: an exception escaping a hub script is rethrown rather than
// dropped.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// The hub's behaviour on one stream.
using HubScript = std::function<asio::awaitable<void>(net::ByteStream&)>;

// A connection whose streams are in-memory pipes served by `script`.
struct PipeConnection {
  asio::any_io_executor ex;
  HubScript script;
  // When set, open_bidi_stream fails with this text before any pipe is made, exercising the
  // open-stream error path.
  std::optional<std::string> open_error;

  // Each call makes a new pipe and spawns a copy of the script on its hub end; the hub end is
  // moved into the coroutine so it lives as long as the script runs.
  asio::awaitable<std::expected<std::unique_ptr<net::MemoryStream>, std::string>> open_bidi_stream() {
    if (open_error) co_return std::unexpected(*open_error);
    auto [client, hub] = net::make_memory_pipe(ex);
    asio::co_spawn(
        ex,
        [script = script, hub = std::move(hub)]() mutable -> asio::awaitable<void> {
          co_await script(*hub);
        },
        rethrow);
    co_return std::move(client);
  }
};

// A connection whose streams are TCP connections to a hub on loopback.
struct TcpConnection {
  asio::ip::tcp::endpoint hub;

  // Fails with an error_code rather than a string; the refused-connection test shows open_relay
  // turning it into "open stream: " and the system message.
  asio::awaitable<std::expected<std::shared_ptr<net::TcpStream>, std::error_code>> open_bidi_stream() {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(hub, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return std::make_shared<net::TcpStream>(std::move(s));
  }
};

// Both connection types meet the concept despite different stream pointers and error types; int
// does not.
static_assert(bridge::BidiStreamOpener<PipeConnection>);
static_assert(bridge::BidiStreamOpener<TcpConnection>);
static_assert(!bridge::BidiStreamOpener<int>);

// The real hub side: key exchange, request, `status` as the reply frame, then payload frames
// echoed back with a prefix until the client ends its side; then the hub ends its own.
HubScript echo_hub(Bytes status, std::vector<bridge::RelayRequest>* requests) {
  return [status, requests](net::ByteStream& s) -> asio::awaitable<void> {
    auto keys = co_await bridge::hub_kex(s, kDeadline);
    EXPECT_TRUE(keys) << keys.error();
    if (!keys) co_return;
    auto req = co_await bridge::read_relay_request(s, keys->recv, kDeadline);
    EXPECT_TRUE(req) << req.error();
    if (!req) co_return;
    if (requests) requests->push_back(*req);
    EXPECT_TRUE(co_await bridge::write_frame(s, keys->send, status));
    // A first status byte of 0 grants the relay; an empty or any other status ends the script
    // right after the reply.
    if (status.empty() || status[0] != 0) co_return;  // refused: the client drops the stream
    bridge::FrameReader reader(s, keys->recv);
    for (;;) {
      auto frame = co_await reader.read();
      EXPECT_TRUE(frame) << frame.error();
      // An error or a clean end, a frame result with no value, stops the echo loop.
      if (!frame || !frame->has_value()) break;
      Bytes reply = {'e', 'c', 'h', 'o', ':'};
      reply.insert(reply.end(), (*frame)->begin(), (*frame)->end());
      // The prefix adds 5 bytes, so an echo of a payload near max_frame_plaintext is cut to that
      // limit; exchange_payload expects the same cut.
      if (reply.size() > bridge::max_frame_plaintext) reply.resize(bridge::max_frame_plaintext);
      EXPECT_TRUE(co_await bridge::write_frame(s, keys->send, reply));
    }
    // The hub ends its side only after the client has ended its own, which exchange_payload then
    // reads as a clean end.
    EXPECT_TRUE(co_await s.finish());
  };
}

// Runs the payload phase of a granted relay: each payload goes up, its echo comes down, then
// the client ends its side and sees the hub's clean end.
asio::awaitable<void> exchange_payload(bridge::RelayStream& relay, const std::vector<Bytes>& payloads) {
  // One reader serves every read of the payload phase, including the final end.
  bridge::FrameReader reader(*relay.stream, relay.keys.recv);
  for (const auto& p : payloads) {
    EXPECT_TRUE(co_await bridge::write_frame(*relay.stream, relay.keys.send, p));
    auto echo = co_await reader.read();
    EXPECT_TRUE(echo && echo->has_value());
    if (!echo || !echo->has_value()) co_return;
    Bytes want = {'e', 'c', 'h', 'o', ':'};
    want.insert(want.end(), p.begin(), p.end());
    if (want.size() > bridge::max_frame_plaintext) want.resize(bridge::max_frame_plaintext);
    EXPECT_EQ(**echo, want);
  }
  EXPECT_TRUE(co_await relay.stream->finish());
  auto end = co_await reader.read();
  // A successful read with no value is the hub's clean end.
  EXPECT_TRUE(end && !end->has_value());
}

class OpenRelay : public test::CoTest {};

}  // namespace

// A grant whose status frame carries extra bytes: they are ignored, not delivered as payload.
TEST_F(OpenRelay, GrantedRelayOverMemoryPipe) {
  // The second status carries bytes after the grant byte; exchange_payload would fail if they came
  // back as a frame before the first echo.
  for (const Bytes& status : {Bytes{0}, Bytes{0, 'x', 'y'}}) {
    std::vector<bridge::RelayRequest> requests;
    PipeConnection conn{ex(), echo_hub(status, &requests), {}};
    run([&]() -> asio::awaitable<void> {
      auto relay = co_await bridge::open_relay(conn, "2001:db8::1", 443, kTimeouts);
      EXPECT_TRUE(relay) << relay.error().message();
      if (!relay) co_return;
      // The empty payload must come back as the bare prefix, and the 40000-byte one checks a
      // larger frame.
      const std::vector<Bytes> payloads = {Bytes{'p', 'i', 'n', 'g'}, Bytes{}, Bytes(40000, 7)};
      co_await exchange_payload(*relay, payloads);
    }());
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one request reached the hub, with the host and port as given and tcp mode.
    EXPECT_EQ(requests[0], (bridge::RelayRequest{"2001:db8::1", 443, bridge::RelayMode::tcp}));
  }
}

// Every way an opening can fail, as the caller sees it.
TEST_F(OpenRelay, RefusalsAndTransportErrors) {
  // Builds a hub that runs `then` only after its side of the key exchange succeeds.
  auto after_kex = [](std::function<asio::awaitable<void>(net::ByteStream&, bridge::RelayKeys&)> then) {
    return [then](net::ByteStream& s) -> asio::awaitable<void> {
      auto keys = co_await bridge::hub_kex(s, kDeadline);
      EXPECT_TRUE(keys);
      if (keys) co_await then(s, *keys);
    };
  };
  // A hub that reads the request, replies with st, then stays open past the client's deadline, so
  // the result depends on the status alone.
  auto status = [&](Bytes st) {
    return after_kex([st](net::ByteStream& s, bridge::RelayKeys& k) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await bridge::read_relay_request(s, k.recv, kDeadline));
      EXPECT_TRUE(co_await bridge::write_frame(s, k.send, st));
      co_await bridge::sleep_for(kDeadline * 2);
    });
  };
  struct Case {
    std::string name;
    HubScript hub;
    std::string host;
    std::optional<std::string> open_error;
    std::string message;
  };
  // Statuses 1 and 9 both give the access-denied text and 4 the allowlist text; other failures get
  // "relay transport error: " before the inner text.
  const Case cases[] = {
      {"status 1", status({1}), "h", {}, "access denied by the hub (revoked or unauthorized)"},
      {"status 4", status({4, 0}), "h", {}, "destination not in the hub relay allowlist"},
      {"status 9", status({9}), "h", {}, "access denied by the hub (revoked or unauthorized)"},
      {"empty status", status({}), "h", {}, "relay transport error: empty relay status"},
      {"closes after kex",
       after_kex([](net::ByteStream& s, bridge::RelayKeys&) -> asio::awaitable<void> {
         EXPECT_TRUE(co_await s.finish());
         co_await bridge::sleep_for(kDeadline * 2);
       }),
       "h", {}, "relay transport error: hub closed the stream before replying"},
      {"never answers",
       after_kex([](net::ByteStream&, bridge::RelayKeys&) -> asio::awaitable<void> {
         co_await bridge::sleep_for(kDeadline * 3);
       }),
       "h", {}, "relay transport error: hub did not answer the relay request in time"},
      {"status under another key",
       after_kex([](net::ByteStream& s, bridge::RelayKeys& k) -> asio::awaitable<void> {
         EXPECT_TRUE(co_await bridge::read_relay_request(s, k.recv, kDeadline));
         // Keys derived from a random secret differ from the exchanged ones, so the client cannot
         // authenticate the status frame.
         auto other = bridge::derive_hub_relay_keys(crypto::random_array<32>());
         const Bytes granted(1, 0);
         EXPECT_TRUE(co_await bridge::write_frame(s, other.send, granted));
         co_await bridge::sleep_for(kDeadline * 2);
       }),
       "h", {}, "relay transport error: relay frame failed authentication"},
      {"other kex",
       [](net::ByteStream& s) -> asio::awaitable<void> {
         EXPECT_TRUE(co_await s.write(test::bytes("QVXLKEM9")));
         co_await bridge::sleep_for(kDeadline * 2);
       },
       "h", {},
       "relay transport error: relay kex: peer speaks a different KEX (tag QVXLKEM9); hub and "
       "client must both run ML-KEM-768"},
      {"host not text",
       after_kex([](net::ByteStream&, bridge::RelayKeys&) -> asio::awaitable<void> {
         // With host "h\xfe" the request cannot be encoded, so the hub only waits.
         co_await bridge::sleep_for(kDeadline * 2);
       }),
       "h\xfe", {},
       "relay transport error: encode request: host is not valid UTF-8"},
      {"no stream", status({0}), "h", "connection lost", "relay transport error: open stream: connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeConnection conn{ex(), c.hub, c.open_error};
    auto result = run(bridge::open_relay(conn, c.host, 80, kTimeouts));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The status deadline starts when the request is written, not when the opening began.
TEST_F(OpenRelay, StatusDeadlineCountsFromTheRequest) {
  // A hub that answers the key exchange late and never sends a status.
  HubScript slow = [](net::ByteStream& s) -> asio::awaitable<void> {
    co_await bridge::sleep_for(kDeadline * 6 / 10);  // the key exchange answer comes late
    auto keys = co_await bridge::hub_kex(s, kDeadline);
    EXPECT_TRUE(keys);
    co_await bridge::sleep_for(kDeadline * 3);
  };
  PipeConnection conn{ex(), slow, {}};
  const auto start = std::chrono::steady_clock::now();
  auto result = run(bridge::open_relay(conn, "h", 1, kTimeouts));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().transport_text(), "hub did not answer the relay request in time");
  // A deadline counted from the opening would end near 1.0; one counted from the request ends no
  // sooner than 0.6 + 1.0 = 1.6 deadlines.
  EXPECT_GE(elapsed, kDeadline * 16 / 10);
}

// The TUN opening: its fixed request and its own timeout text.
TEST_F(OpenRelay, TunRequestAndItsTimeoutText) {
  std::vector<bridge::RelayRequest> requests;
  PipeConnection conn{ex(), echo_hub({6}, &requests), {}};
  // This overload takes a full request and its own timeout text; a status of 6 comes back as kind
  // TunDisabled.
  auto refused = run(bridge::open_relay(conn, bridge::tun_relay_request(),
                                        "hub did not answer the TUN request in time", kTimeouts));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RelayError::Kind::TunDisabled);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], bridge::tun_relay_request());

  PipeConnection silent{ex(),
                        [](net::ByteStream& s) -> asio::awaitable<void> {
                          auto keys = co_await bridge::hub_kex(s, kDeadline);
                          EXPECT_TRUE(keys);
                          co_await bridge::sleep_for(kDeadline * 3);
                        },
                        {}};
  // The hub completes the exchange but never replies, so the timeout message carries the text
  // passed in.
  auto timed_out = run(bridge::open_relay(silent, bridge::tun_relay_request(),
                                          "hub did not answer the TUN request in time", kTimeouts));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "relay transport error: hub did not answer the TUN request in time");
}

// The same protocol over real sockets on loopback, with several relays at once.
TEST_F(OpenRelay, GrantedRelaysOverLoopbackTcp) {
  // Port 0 lets the system pick a free port, read back as the endpoint to connect to.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto endpoint = acceptor.local_endpoint();
  constexpr int kRelays = 3;
  std::vector<bridge::RelayRequest> requests;
  // Accepts exactly kRelays connections, each served by its own echo_hub coroutine; all of them
  // push into the shared requests vector.
  spawn([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRelays; ++i) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(
          io,
          [&, s = std::make_shared<net::TcpStream>(std::move(socket))]() -> asio::awaitable<void> {
            auto hub = echo_hub(Bytes(1, 0), &requests);
            co_await hub(*s);
          },
          rethrow);
    }
  });
  TcpConnection conn{endpoint};
  run([&]() -> asio::awaitable<void> {
    auto one = [&](int i) -> asio::awaitable<void> {
      auto relay = co_await bridge::open_relay(conn, "10.0.0." + std::to_string(i), 5000, kTimeouts);
      EXPECT_TRUE(relay) << relay.error().message();
      if (!relay) co_return;
      // Sizes around 65536 with the 5-byte prefix exercise the echo cut at max_frame_plaintext
      // over TCP, alongside an empty frame.
      const std::vector<Bytes> payloads = {Bytes(65536 - 5, 'a'), Bytes{}, Bytes(3, 'z'),
                                           Bytes(65536, 'b')};
      co_await exchange_payload(*relay, payloads);
    };
    using namespace asio::experimental::awaitable_operators;
    // The three relays open and exchange payload concurrently through one acceptor.
    co_await (one(0) && one(1) && one(2));
  }());
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(kRelays));
}

TEST_F(OpenRelay, ConnectionErrorCodeBecomesOpenStreamText) {
  // The acceptor is closed when the block ends, leaving an endpoint where nothing listens, so the
  // connect is refused.
  asio::ip::tcp::endpoint closed;
  {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint();
  }
  TcpConnection conn{closed};
  auto result = run(bridge::open_relay(conn, "h", 1, kTimeouts));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "relay transport error: open stream: Connection refused");
}
