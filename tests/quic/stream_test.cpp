// Streams and connection life over loopback: bulk data with checksums, many concurrent streams,
// FIN and reset, closing with a reason, idle timeout and keep-alive, rebind with migration.
#include <openssl/evp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cstring>

#include <random>

#include "harness.hpp"

// GCC 12 reports coroutine frames of the test lambdas as freed by a mismatched operator delete;
// Asio's frame allocator pairs them correctly (ASan checks this at run time).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qvx::quic::test {
namespace {

using namespace std::chrono_literals;

// Deterministic for a seed: each 64-bit draw fills 8 bytes. A size not divisible by 8 leaves its
// last bytes zero; the 64 MiB sizes used here divide evenly.
std::vector<std::uint8_t> random_data(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

// One-shot SHA-256 of the whole buffer, compared with the incremental digest echo_through builds
// from the echoed pieces.
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Writes `data` in pieces while reading the echo concurrently; returns the echo's SHA-256.
asio::awaitable<std::vector<std::uint8_t>> echo_through(std::shared_ptr<Stream> s,
                                                        const std::vector<std::uint8_t>& data) {
  using namespace asio::experimental::awaitable_operators;
  // The digest is built incrementally because the echo arrives in read_some pieces of unknown
  // size.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::size_t received = 0;
  auto writer = [&]() -> asio::awaitable<void> {
    // Writes in 256 KiB pieces: 64 MiB takes 256 writes, and the final piece may be shorter.
    for (std::size_t off = 0; off < data.size(); off += 256 * 1024) {
      auto n = std::min<std::size_t>(256 * 1024, data.size() - off);
      auto w = co_await s->write({data.data() + off, n});
      EXPECT_TRUE(w);
      if (!w) co_return;
    }
    // finish() after the last piece lets the echo side finish, which is what ends the reader.
    EXPECT_TRUE(co_await s->finish());
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s->read_some(buf);
      EXPECT_TRUE(n) << n.error().message();
      // An error or end of stream stops reading; received then tells a short echo from a full one.
      if (!n || *n == 0) co_return;
      EVP_DigestUpdate(ctx, buf.data(), *n);
      received += *n;
    }
  };
  // The && operator runs writer and reader together and resumes when both end, so the echo is
  // drained while data is still going out instead of after all of it is written.
  co_await (writer() && reader());
  std::vector<std::uint8_t> out(32);
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  // Comparing byte counts as well as hashes makes a truncated echo report its size.
  EXPECT_EQ(received, data.size());
  co_return out;
}

// A connected, handshaken client for the tests below.
struct Session {
  Endpoint client;
  std::optional<Connection> conn;
};

// Always returns a Session; conn stays empty only when connect fails, so tests check s.conn first.
// A failed handshake is recorded but conn is still set.
asio::awaitable<Session> connect_to(asio::io_context& ioc, const EchoServer& server,
                                    ClientConfig config = client_config()) {
  Session s{make_client(ioc, std::move(config)), std::nullopt};
  auto conn = co_await s.client.connect(server.address, "localhost");
  EXPECT_TRUE(conn) << conn.error();
  if (!conn) co_return s;
  auto hs = co_await conn->handshake(5s);
  EXPECT_TRUE(hs) << hs.error().text;
  s.conn = *conn;
  co_return s;
}

TEST(QuicStream, BulkEchoThroughOneStream) {
  asio::io_context ioc;
  EchoServer server;
  server.start(ioc, server_config());
  // 64u << 20 is 64 MiB, with seed 1.
  const auto data = random_data(64u << 20, 1);
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto s = co_await connect_to(ioc, server);
    if (!s.conn) co_return;
    auto stream = co_await s.conn->open_stream();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    EXPECT_EQ(co_await echo_through(*stream, data), sha256(data));
    co_await s.client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }(), 2);  // two threads: the caller's coroutine and the strand race for real
}

TEST(QuicStream, HundredConcurrentStreams) {
  asio::io_context ioc;
  EchoServer server;
  server.start(ioc, server_config());
  constexpr int kStreams = 100;
  const auto data = random_data(64u << 20, 2);
  // 671088 bytes per stream: 100 slices cover 67108800 bytes, so the last 64 bytes of data are
  // never sent.
  const std::size_t slice = data.size() / kStreams;
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto s = co_await connect_to(ioc, server);
    if (!s.conn) co_return;
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    // A timer set to the far future works as an event: the last stream to end cancels it, waking
    // the wait below; as_tuple turns the cancellation into a value instead of an exception.
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < kStreams; ++i) {
      // Captures i by value since the loop moves on before each spawned coroutine runs; everything
      // else lives in the enclosing coroutine, which waits on all_done before it ends.
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> part(data.begin() + static_cast<long>(i * slice),
                                       data.begin() + static_cast<long>((i + 1) * slice));
        auto stream = co_await s.conn->open_stream();
        EXPECT_TRUE(stream);
        if (stream) {
          EXPECT_EQ(co_await echo_through(*stream, part), sha256(part)) << "stream " << i;
        }
        // done counts ended streams whether or not they succeeded, so a failed open still lets the
        // test reach its checks.
        if (++done == kStreams) all_done.cancel();
      }, asio::detached);
    }
    co_await all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_EQ(done, kStreams);
    co_await s.client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }(), 2);
}

TEST(QuicStream, ThousandStreamsOpenAtOnce) {
  asio::io_context ioc;
  EchoServer server;
  server.start(ioc, server_config());
  constexpr int kStreams = 1200;
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto s = co_await connect_to(ioc, server);
    if (!s.conn) co_return;
    // Open every stream first and keep them open, as a thousand live relays would.
    std::vector<std::shared_ptr<Stream>> streams;
    // Every write stays unread until all 1200 streams are open, so each echo must wait on its own
    // stream meanwhile.
    for (int i = 0; i < kStreams; ++i) {
      auto stream = co_await s.conn->open_stream();
      EXPECT_TRUE(stream) << i;
      if (!stream) co_return;
      std::string msg = "relay " + std::to_string(i);
      EXPECT_TRUE(co_await (*stream)->write({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}));
      streams.push_back(*stream);
    }
    for (int i = 0; i < kStreams; ++i) {
      std::string want = "relay " + std::to_string(i);
      std::string got;
      std::vector<std::uint8_t> buf(64);
      // A reply may come in several pieces, so reading repeats until the expected length is
      // reached.
      while (got.size() < want.size()) {
        auto n = co_await streams[static_cast<std::size_t>(i)]->read_some(buf);
        EXPECT_TRUE(n && *n > 0);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      EXPECT_EQ(got, want);
    }
    co_await s.client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

// Collects bytes until end of stream or an error and returns what arrived either way; the error is
// stored only when the caller passes a place for it, otherwise the two ends look alike.
asio::awaitable<std::string> read_all(Stream& s, std::error_code* error = nullptr) {
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) {
      if (error) *error = n.error();
      co_return got;
    }
    if (*n == 0) co_return got;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// A view, not a copy: the string must outlive it. bytes("question") inside a co_await works
// because the temporary lives to the end of that full expression, across the suspension.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The server side here is scripted by the test instead of echoing.
struct ScriptedServer {
  std::optional<Endpoint> endpoint;
  asio::ip::udp::endpoint address;
  // Nothing accepts here, so each test calls accept and accept_stream itself and drives both sides
  // in order; the transport settings go to the server.
  explicit ScriptedServer(asio::io_context& ioc, TransportSettings t = {}) {
    auto socket = bind_udp_socket(ioc.get_executor(), "127.0.0.1:0");
    auto ep = Endpoint::server(std::move(*socket), server_config(t));
    endpoint.emplace(std::move(*ep));
    address = endpoint->local_endpoint();
  }
};

TEST(QuicStream, FinEachWayAndReset) {
  asio::io_context ioc;
  ScriptedServer server(ioc);
  run_task(ioc, [&]() -> asio::awaitable<void> {
    Endpoint client = make_client(ioc, client_config());
    auto conn = co_await client.connect(server.address, "localhost");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_TRUE(co_await conn->handshake(5s));
    auto accepted = co_await server.endpoint->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;

    // Client finishes first; the server still writes afterwards, then finishes.
    auto a = co_await conn->open_stream();
    EXPECT_TRUE(co_await (*a)->write(bytes("question")));
    EXPECT_TRUE(co_await (*a)->finish());
    auto sa = co_await accepted->accept_stream();
    EXPECT_TRUE(sa);
    EXPECT_EQ(co_await read_all(**sa), "question");
    EXPECT_TRUE(co_await (*sa)->write(bytes("answer")));
    EXPECT_TRUE(co_await (*sa)->finish());
    // The client's finish closed only its sending side; the server's answer still arrives, then
    // its finish gives end of stream.
    EXPECT_EQ(co_await read_all(**a), "answer");
    // Writing after finish is refused.
    auto late = co_await (*a)->write(bytes("x"));
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error(), std::errc::broken_pipe);
    }

    // Server finishes first while the client keeps sending.
    auto b = co_await conn->open_stream();
    EXPECT_TRUE(co_await (*b)->write(bytes("hi")));
    auto sb = co_await accepted->accept_stream();
    std::vector<std::uint8_t> buf(16);
    auto n = co_await (*sb)->read_some(buf);
    EXPECT_TRUE(n && *n == 2);
    EXPECT_TRUE(co_await (*sb)->finish());
    // The server has finished, so the client reads end of stream at once, yet its own sending side
    // stays open for " more".
    EXPECT_EQ(co_await read_all(**b), "");
    EXPECT_TRUE(co_await (*b)->write(bytes(" more")));
    EXPECT_TRUE(co_await (*b)->finish());
    EXPECT_EQ(co_await read_all(**sb), " more");

    // Reset: the peer's read fails with connection_reset; our own read fails too.
    auto c = co_await conn->open_stream();
    EXPECT_TRUE(co_await (*c)->write(bytes("doomed")));
    auto sc = co_await accepted->accept_stream();
    auto n2 = co_await (*sc)->read_some(buf);
    EXPECT_TRUE(n2 && *n2 > 0);
    (*c)->reset(7);
    std::error_code peer_error, own_error;
    co_await read_all(**sc, &peer_error);
    EXPECT_EQ(peer_error, std::errc::connection_reset);
    co_await read_all(**c, &own_error);
    EXPECT_TRUE(own_error);

    // Dropping the only handle of an unfinished stream resets it at the peer.
    auto d = co_await conn->open_stream();
    EXPECT_TRUE(co_await (*d)->write(bytes("abandoned")));
    auto sd = co_await accepted->accept_stream();
    // Moving out of *d leaves this the only handle, so reset() drops the last reference while the
    // stream is unfinished.
    std::shared_ptr<Stream> only = std::move(*d);
    only.reset();
    std::error_code dropped_error;
    co_await read_all(**sd, &dropped_error);
    EXPECT_EQ(dropped_error, std::errc::connection_reset);

    co_await client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

TEST(QuicConnection, CloseReasonReachesThePeerAndEndsStreams) {
  asio::io_context ioc;
  ScriptedServer server(ioc);
  run_task(ioc, [&]() -> asio::awaitable<void> {
    Endpoint client = make_client(ioc, client_config());
    auto conn = co_await client.connect(server.address, "localhost");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_TRUE(co_await conn->handshake(5s));
    auto accepted = co_await server.endpoint->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    auto s = co_await conn->open_stream();
    EXPECT_TRUE(co_await (*s)->write(bytes("x")));
    auto ss = co_await accepted->accept_stream();
    EXPECT_TRUE(ss);
    EXPECT_FALSE(accepted->close_reason());

    // close() is not awaited here; the next two waits observe its effect from each side.
    conn->close(0, "client-stop");
    // The server's record shows an application close sent by the peer with code 0 and the reason
    // text; the client's own record has by_peer false and the same reason.
    auto seen = co_await accepted->wait_closed();
    EXPECT_EQ(seen.kind, CloseKind::Application);
    EXPECT_TRUE(seen.by_peer);
    EXPECT_EQ(seen.code, 0u);
    EXPECT_EQ(seen.reason, "client-stop");
    auto own = co_await conn->wait_closed();
    EXPECT_FALSE(own.by_peer);
    EXPECT_EQ(own.reason, "client-stop");

    // Streams on both sides fail instead of hanging; a stream object outlives its connection.
    std::error_code e1, e2;
    // Both reads must end with connection_aborted rather than hang, and the stream handles stay
    // usable after the connection closed.
    co_await read_all(**ss, &e1);
    co_await read_all(**s, &e2);
    EXPECT_EQ(e1, std::errc::connection_aborted);
    EXPECT_EQ(e2, std::errc::connection_aborted);
    EXPECT_FALSE(co_await (*s)->write(bytes("y")));
    EXPECT_FALSE(co_await conn->open_stream());
    EXPECT_FALSE(co_await accepted->accept_stream());

    co_await client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

TEST(QuicConnection, EndpointCloseSendsItsReasonToEveryConnection) {
  asio::io_context ioc;
  ScriptedServer server(ioc);
  run_task(ioc, [&]() -> asio::awaitable<void> {
    Endpoint client = make_client(ioc, client_config());
    auto conn = co_await client.connect(server.address, "localhost");
    // && short-circuits, so handshake runs only when connect succeeded.
    EXPECT_TRUE(conn && co_await conn->handshake(5s));
    auto accepted = co_await server.endpoint->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    // Closing the whole client endpoint must deliver its reason "stopped" to the server's
    // connection as a peer close.
    co_await client.close(0, "stopped");
    auto seen = co_await accepted->wait_closed();
    EXPECT_TRUE(seen.by_peer);
    EXPECT_EQ(seen.reason, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

TEST(QuicConnection, IdleTimeoutClosesAndKeepAlivePrevents) {
  asio::io_context ioc;
  TransportSettings idle;
  // 300 ms on both sides: the server gets it through ScriptedServer, each client through
  // client_config.
  idle.idle_timeout = 300ms;
  ScriptedServer server(ioc, idle);
  run_task(ioc, [&]() -> asio::awaitable<void> {
    // Without keep-alive the quiet connection ends after the idle timeout.
    Endpoint quiet = make_client(ioc, client_config(idle));
    auto c1 = co_await quiet.connect(server.address, "localhost");
    EXPECT_TRUE(c1 && co_await c1->handshake(5s));
    // With keep-alive PINGs well inside the timeout it stays up.
    TransportSettings alive = idle;
    // An 80 ms keep-alive keeps traffic going well inside 300 ms.
    alive.keep_alive = 80ms;
    Endpoint lively = make_client(ioc, client_config(alive));
    auto c2 = co_await lively.connect(server.address, "localhost");
    EXPECT_TRUE(c2 && co_await c2->handshake(5s));

    auto start = std::chrono::steady_clock::now();
    auto r1 = co_await c1->wait_closed();
    EXPECT_EQ(r1.kind, CloseKind::IdleTimeout) << r1.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // 700 ms is more than twice the idle timeout, so c2 still being open shows keep-alive kept it
    // up.
    co_await sleep_for(700ms);
    EXPECT_FALSE(c2->close_reason()) << c2->close_reason()->text();

    co_await quiet.close(0, "stopped");
    co_await lively.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

// Three echo rounds, each followed by a rebind to a fresh UDP socket; the same stream must keep
// working and the connection must not close.
TEST(QuicConnection, RebindKeepsAnOpenStreamGoing) {
  asio::io_context ioc;
  EchoServer server;
  server.start(ioc, server_config());
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto s = co_await connect_to(ioc, server);
    if (!s.conn) co_return;
    auto stream = co_await s.conn->open_stream();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    std::vector<std::uint8_t> buf(64);
    for (int round = 0; round < 3; ++round) {
      const std::string msg = "round " + std::to_string(round);
      EXPECT_TRUE(co_await (*stream)->write(bytes(msg)));
      std::string got;
      while (got.size() < msg.size()) {
        auto n = co_await (*stream)->read_some(buf);
        EXPECT_TRUE(n && *n > 0);
        if (!n || *n == 0) co_return;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      EXPECT_EQ(got, msg);
      // Move to a fresh socket (a new local port) between rounds.
      auto before = s.client.local_endpoint();
      auto socket = bind_udp_socket(ioc.get_executor(), "0.0.0.0:0");
      EXPECT_TRUE(socket);
      auto r = co_await s.client.rebind(std::move(*socket));
      EXPECT_TRUE(r) << r.error();
      // The endpoint now reports the new socket's port, so the rebind did change the local
      // address.
      EXPECT_NE(s.client.local_endpoint().port(), before.port());
    }
    EXPECT_TRUE(co_await (*stream)->finish());
    // Every echoed byte was read in the rounds, so after finish only the end of stream remains.
    EXPECT_EQ(co_await read_all(**stream), "");
    // No close reason: the connection outlived all three rebinds.
    EXPECT_FALSE(s.conn->close_reason());
    co_await s.client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

}  // namespace
}  // namespace qvx::quic::test
