#pragma once
// Runs coroutine tests on a real io_context and gives each test a mutual-TLS server endpoint
// that echoes every stream, plus helpers to build client endpoints.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/quic/endpoint.hpp"
#include "net/quic/stream.hpp"
#include "test_pki.hpp"

namespace qvx::quic::test {

inline constexpr const char* kAlpn = "quorvex-mesh";

// Runs `task` on `threads` threads until it ends; fails the test if it takes over `limit`.
void run_task(asio::io_context& ioc, asio::awaitable<void> task, int threads = 1,
              std::chrono::seconds limit = std::chrono::seconds(60));

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Echoes every stream of every accepted connection until the endpoint closes; remembers the
// connections so tests can look at them.
struct EchoServer {
  std::optional<Endpoint> endpoint;
  std::vector<Connection> accepted;
  asio::ip::udp::endpoint address;

  // Binds 127.0.0.1:0 with `config` and starts accepting.
  void start(asio::io_context& ioc, ServerConfig config);
};

ServerConfig server_config(TransportSettings t = {});
ClientConfig client_config(TransportSettings t = {});

// A client endpoint on 0.0.0.0:0.
Endpoint make_client(asio::io_context& ioc, ClientConfig config);

asio::awaitable<void> echo_stream(std::shared_ptr<Stream> s);

}  // namespace qvx::quic::test
