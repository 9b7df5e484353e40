// The SOCKS5 parser against a real loopback TCP connection, one io_context.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "client/socks5_protocol.hpp"

using namespace qvx::client::socks5;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Sends `input` from a client socket (then half-closes), runs `server_side` on the accepted
// socket and returns its result.
template <class T, class F>
T over_loopback(const Bytes& input, F server_side) {
  // Everything runs on this thread. connect and accept block, but they succeed because the
  // listening socket queues the connection before accept is called.
  asio::io_context io;
  // Port 0 lets the OS choose a free port, which local_endpoint then reports.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // The whole input is written and the send side is closed before the server coroutine starts. The
  // parser therefore sees the bytes and then end of stream, so truncated input fails instead of
  // waiting.
  asio::write(client, asio::buffer(input));
  client.shutdown(tcp::socket::shutdown_send);
  // Stays empty until the coroutine assigns it. io.run() returns only after the coroutine, the
  // only queued work, has finished.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await server_side(server); }, asio::detached);
  io.run();
  return *out;
}

}  // namespace

// A greeting is accepted only with version 5 and a method list read in full that contains method
// 0.
TEST(Socks5, Greeting) {
  struct Case { Bytes in; bool accepted; };
  const Case cases[] = {
      {{5, 1, 0}, true},
      {{5, 3, 2, 1, 0}, true},
      {{5, 1, 2}, false},       // username/password only
      {{5, 0}, false},          // no methods
      {{4, 1, 0}, false},       // wrong version
      {{5, 2, 0}, false},       // short method list
      {{}, false},
  };
  for (const auto& c : cases) {
    bool got = over_loopback<bool>(c.in, [](tcp::socket& s) { return read_greeting(s); });
    EXPECT_EQ(got, c.accepted) << testing::PrintToString(c.in);
  }
}

TEST(Socks5, Request) {
  // An empty rep means a Destination is expected. An unknown command, an unknown address type or
  // an undecodable name, a wrong version, a zero-length name and truncation each map to the reply
  // code given.
  struct Case { Bytes in; std::string host; std::uint16_t port; std::optional<Rep> rep; };
  const Case cases[] = {
      {{5, 1, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}, "10.0.0.1", 8080, {}},
      {{5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 80}, "example.com", 80, {}},
      {{5, 1, 0, 3, 3, 'A', ' ', 'b', 0, 1}, "A b", 1, {}},  // as received
      {{5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}, "2001:db8::1", 443, {}},
      {{5, 2, 0, 1}, "", 0, Rep::command_not_supported},
      {{5, 3, 0, 1}, "", 0, Rep::command_not_supported},
      {{5, 1, 0, 5}, "", 0, Rep::address_type_not_supported},
      {{5, 1, 0, 3, 0}, "", 0, Rep::general_failure},
      {{5, 1, 0, 3, 2, 0xC3, 0x28, 0, 1}, "", 0, Rep::address_type_not_supported},
      {{4, 1, 0, 1}, "", 0, Rep::general_failure},
      {{5, 1, 0, 1, 10, 0}, "", 0, Rep::general_failure},  // cut short
  };
  for (const auto& c : cases) {
    auto got = over_loopback<std::expected<Destination, Rep>>(c.in, [](tcp::socket& s) { return read_request(s); });
    if (c.rep) {
      ASSERT_FALSE(got) << testing::PrintToString(c.in);
      EXPECT_EQ(got.error(), *c.rep);
    } else {
      ASSERT_TRUE(got) << testing::PrintToString(c.in);
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

TEST(Socks5, ReplyIsTenBytesWithZeroBinding) {
  // Version byte, reply code, a reserved zero, address type 1, then four address bytes and two
  // port bytes, all zero.
  auto r = reply_bytes(Rep::not_allowed);
  EXPECT_EQ(Bytes(r.begin(), r.end()), (Bytes{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
}
