// Bulk throughput of one QUIC stream on loopback between a facility client and a facility
// server, each on its own thread and io_context, with the CPU time each side spent.
//
//   quic_bench --certs DIR [--bytes N]
//
// DIR holds ca.crt, server.crt, server.key, client.crt, client.key (PEM). The client opens one
// stream and sends a 9-byte request: 'D' or 'U' and a 64-bit byte count. For 'D' the server
// sends that many bytes and finishes; for 'U' it reads until FIN and answers with the count.
#include <pthread.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/endpoint.hpp"
#include "net/quic/stream.hpp"
#include "util/files.hpp"

namespace {

using namespace qvx;
using namespace std::chrono_literals;
// Buffer size for both drain and pour.
constexpr std::size_t kChunk = 1u << 20;

// Reads the per-thread CPU clock of t, which may be another running thread such as the server's.
// The result is in seconds: 2 s and 500000000 ns give 2.5.
double thread_cpu(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Loops because read_some may return fewer bytes than asked. Returns false on an error or a 0-byte
// read that comes before n bytes arrive.
asio::awaitable<bool> read_exact(quic::Stream& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = co_await s.read_some({p, n});
    if (!r || *r == 0) co_return false;
    p += *r;
    n -= *r;
  }
  co_return true;
}

// Counts bytes until an error or a 0-byte read, which is treated as the end of the stream.
asio::awaitable<std::uint64_t> drain(quic::Stream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r || *r == 0) co_return total;
    total += *r;
  }
}

// Writes in chunks of at most kChunk: 2.5 MiB goes out as 1 MiB, 1 MiB and 0.5 MiB, then finish
// closes the sending side.
asio::awaitable<bool> pour(quic::Stream& s, std::uint64_t n) {
  std::vector<std::uint8_t> buf(kChunk, 0x5a);
  while (n > 0) {
    auto k = std::min<std::uint64_t>(n, buf.size());
    auto written = co_await s.write({buf.data(), static_cast<std::size_t>(k)});
    if (!written) co_return false;
    n -= k;
  }
  co_return static_cast<bool>(co_await s.finish());
}

asio::awaitable<void> serve_stream(std::shared_ptr<quic::Stream> s) {
  std::uint8_t req[9];
  bool got = co_await read_exact(*s, req, sizeof req);
  if (!got) co_return;
  std::uint64_t n;
  // The count is copied in host byte order; the client writes it the same way on the same machine.
  std::memcpy(&n, req + 1, 8);
  // Any first byte other than 'D' is handled as an upload.
  if (req[0] == 'D') {
    co_await pour(*s, n);
  } else {
    std::uint64_t got = co_await drain(*s);
    co_await s->write({reinterpret_cast<std::uint8_t*>(&got), 8});
    co_await s->finish();
  }
}

asio::awaitable<void> serve(quic::Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    // The connection is passed as a parameter, so it lives in the coroutine frame after the
    // temporary lambda is gone. Streams on one connection are served one after another.
    asio::co_spawn(ex, [](quic::Connection c) -> asio::awaitable<void> {
      for (;;) {
        auto s = co_await c.accept_stream();
        if (!s) co_return;
        co_await serve_stream(*s);
      }
    }(*c), asio::detached);
  }
}

struct Result {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

asio::awaitable<Result> transfer(quic::Connection& conn, char dir, std::uint64_t n) {
  auto s = co_await conn.open_stream();
  if (!s) throw std::runtime_error("open_stream failed");
  std::uint8_t req[9];
  req[0] = static_cast<std::uint8_t>(dir);
  std::memcpy(req + 1, &n, 8);
  // Timing starts before the request is written, so each figure includes the request's trip.
  auto start = std::chrono::steady_clock::now();
  co_await (*s)->write({req, sizeof req});
  Result r;
  if (dir == 'D') {
    // For a download, the client closes its side right after the request, then counts bytes until
    // the server's FIN.
    co_await (*s)->finish();
    r.bytes = co_await drain(**s);
  } else {
    co_await pour(**s, n);
    std::uint8_t reply[8];
    // If the reply is short, r.bytes stays 0 and run_client sets a failing status.
    co_await read_exact(**s, reply, 8);
    std::memcpy(&r.bytes, reply, 8);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return r;
}

std::string load(const std::string& dir, const char* name) {
  auto r = util::read_file(dir + "/" + name);
  if (!r) throw std::runtime_error(fmt::format("cannot read {}/{}", dir, name));
  return *r;
}

// The client's whole run: handshake, then one transfer each way with its figures.
asio::awaitable<void> run_client(quic::Endpoint* client, asio::ip::udp::endpoint address,
                                 std::uint64_t bytes, pthread_t server_thread, int* status) {
  auto conn = co_await client->connect(address, "localhost");
  if (!conn || !co_await conn->handshake(5s)) {
    fmt::print(stderr, "handshake failed\n");
    *status = 1;
    co_return;
  }
  for (char dir : {'D', 'U'}) {
    // CPU is sampled on both threads around each transfer; the server thread's figure includes
    // anything else it ran in that time.
    const double c0 = thread_cpu(pthread_self());
    const double s0 = thread_cpu(server_thread);
    Result r = co_await transfer(*conn, dir, bytes);
    const double c1 = thread_cpu(pthread_self());
    const double s1 = thread_cpu(server_thread);
    // A GiB is 2^30 bytes; 1 GiB in 2.0 s prints 1024 MiB and 536.9 MB/s, and 0.8 s of client CPU
    // prints 0.80 per GiB.
    const double gib = static_cast<double>(r.bytes) / (1ull << 30);
    fmt::print("facility {:<4} {:>6} MiB in {:6.3f} s: {:7.1f} MB/s; CPU per GiB: client {:.2f} s, "
               "server {:.2f} s\n",
               dir == 'D' ? "down" : "up", r.bytes >> 20, r.seconds,
               static_cast<double>(r.bytes) / r.seconds / 1e6, (c1 - c0) / gib, (s1 - s0) / gib);
    if (r.bytes != bytes) *status = 1;
  }
  co_await client->close(0, "stopped");
}

}  // namespace

int main(int argc, char** argv) {
  std::string certs;
  std::uint64_t bytes = 1ull << 30;
  // Flags are read in pairs; unknown flags are skipped and a lone trailing argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--certs") certs = argv[i + 1];
    if (a == "--bytes") bytes = std::stoull(argv[i + 1]);
  }
  if (certs.empty()) {
    fmt::print(stderr, "usage: quic_bench --certs DIR [--bytes N]\n");
    return 2;
  }
  const std::string ca = load(certs, "ca.crt");
  asio::io_context server_ctx, client_ctx;
  // Port 0 lets the OS choose; local_endpoint below reads the chosen address back for the client
  // to connect to.
  auto ssock = quic::bind_udp_socket(server_ctx.get_executor(), "127.0.0.1:0");
  auto server = quic::Endpoint::server(
      std::move(*ssock), {{load(certs, "server.crt"), load(certs, "server.key"), ca}, "quorvex-mesh", {}});
  if (!server) {
    fmt::print(stderr, "server: {}\n", server.error());
    return 1;
  }
  auto address = server->local_endpoint();
  asio::co_spawn(server_ctx, serve(*server), asio::detached);
  // The work guard keeps server_ctx.run() from returning on its own; only the posted reset and
  // stop below end it.
  auto guard = asio::make_work_guard(server_ctx);
  std::thread server_thread([&] { server_ctx.run(); });

  auto csock = quic::bind_udp_socket(client_ctx.get_executor(), "0.0.0.0:0");
  auto client = quic::Endpoint::client(
      std::move(*csock), {{load(certs, "client.crt"), load(certs, "client.key"), ca}, "quorvex-mesh", {}});
  if (!client) {
    fmt::print(stderr, "client: {}\n", client.error());
    return 1;
  }
  int status = 0;
  asio::co_spawn(client_ctx, run_client(&*client, address, bytes, server_thread.native_handle(), &status),
                 asio::detached);
  client_ctx.run();
  // The stop is posted so it runs on the server thread; the join waits for that thread to finish
  // before the status is returned.
  asio::post(server_ctx, [&] { guard.reset(); server_ctx.stop(); });
  server_thread.join();
  return status;
}
