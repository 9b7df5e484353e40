/*
 * Drives one coroutine test to its end on a real io_context under a watchdog, and runs a loopback
 * server endpoint whose accept loop spawns a detached coroutine per connection and per stream that
 * echoes bytes back. make_client and the config helpers build endpoints from the shared test PKI.
 * EchoServer::start only spawns its loop, so it runs once run_task runs the context.
 */
#include "harness.hpp"

#include <exception>
#include <thread>

namespace qvx::quic::test {

// The handlers capture locals by reference, which stay valid because run() returns and every extra
// thread is joined before this function does. The completion handler cancels the watchdog and
// stops the context, so run() returns as soon as the task ends though detached echo coroutines may
// still wait.
void run_task(asio::io_context& ioc, asio::awaitable<void> task, int threads,
              std::chrono::seconds limit) {
  bool done = false;
  std::exception_ptr error;
  asio::steady_timer watchdog(ioc, limit);
  watchdog.async_wait([&](std::error_code ec) {
    if (!ec) {
      ADD_FAILURE() << "test task did not finish in " << limit.count() << " s";
      ioc.stop();
    }
  });
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    done = true;
    error = e;
    watchdog.cancel();
    ioc.stop();
  });
  std::vector<std::thread> extra;
  // threads counts the caller too: threads = 2 starts one extra thread.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : extra) t.join();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test task threw: " << e.what();
    }
  }
  EXPECT_TRUE(done);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> echo_stream(std::shared_ptr<Stream> s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    // Zero means the peer finished; only then is this side finished, so the client sees the echo
    // end after all its data. A failed write returns without finishing.
    if (!n || *n == 0) break;
    auto written = co_await s->write({buf.data(), *n});
    if (!written) co_return;
  }
  co_await s->finish();
}

namespace {

asio::awaitable<void> echo_connection(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_stream();
    if (!s) co_return;
    asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
  }
}

// Holds a raw EchoServer pointer, so the server must outlive the accept loop.
asio::awaitable<void> accept_loop(EchoServer* server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await server->endpoint->accept();
    if (!c) co_return;
    server->accepted.push_back(*c);
    asio::co_spawn(ex, echo_connection(*c), asio::detached);
  }
}

}  // namespace

void EchoServer::start(asio::io_context& ioc, ServerConfig config) {
  auto socket = bind_udp_socket(ioc.get_executor(), "127.0.0.1:0");
  // ASSERT_* returns only from start itself; on failure endpoint stays empty and the test goes on.
  ASSERT_TRUE(socket) << socket.error();
  auto ep = Endpoint::server(std::move(*socket), std::move(config));
  ASSERT_TRUE(ep) << ep.error();
  endpoint.emplace(std::move(*ep));
  address = endpoint->local_endpoint();
  asio::co_spawn(ioc, accept_loop(this), asio::detached);
}

ServerConfig server_config(TransportSettings t) { return {pki().server(), kAlpn, t}; }
ClientConfig client_config(TransportSettings t) { return {pki().client(), kAlpn, t}; }

Endpoint make_client(asio::io_context& ioc, ClientConfig config) {
  auto socket = bind_udp_socket(ioc.get_executor(), "0.0.0.0:0");
  // Throws instead of asserting because ASSERT_* can only be used in functions returning void.
  if (!socket) throw std::runtime_error(socket.error());
  auto ep = Endpoint::client(std::move(*socket), std::move(config));
  if (!ep) throw std::runtime_error(ep.error());
  return std::move(*ep);
}

}  // namespace qvx::quic::test
