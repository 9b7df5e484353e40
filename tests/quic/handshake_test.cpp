// Handshakes over loopback: mutual TLS, each way a peer is refused, deadlines and stop.
#include <asio/experimental/awaitable_operators.hpp>

#include "harness.hpp"

namespace qvx::quic::test {
namespace {

using namespace std::chrono_literals;

std::string der_of_pem_first(const std::string& pem);

// Each side's peer_certificates() must hold exactly one DER certificate, byte-equal to the other
// side's PEM file decoded by der_of_pem_first.
TEST(QuicHandshake, MutualTlsExposesBothChainsAndCarriesData) {
  asio::io_context ioc;
  EchoServer server;
  server.start(ioc, server_config());
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto client = make_client(ioc, client_config());
    auto conn = co_await client.connect(server.address, "localhost");
    EXPECT_TRUE(conn) << conn.error();
    // Later steps dereference conn, so a failed connect ends the coroutine after recording the
    // failure.
    if (!conn) co_return;
    auto hs = co_await conn->handshake(5s);
    EXPECT_TRUE(hs) << hs.error().text;

    auto chain = conn->peer_certificates();
    EXPECT_EQ(chain.size(), 1u);
    if (!chain.empty()) {
      auto der = der_of_pem_first(pki().server_crt);
      EXPECT_EQ(chain[0], std::vector<std::uint8_t>(der.begin(), der.end()));
    }

    auto s = co_await conn->open_stream();
    EXPECT_TRUE(s);
    const std::string msg = "hello over quic";
    EXPECT_TRUE(co_await (*s)->write({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}));
    // finish() ends this sending side; the echo server reads end of stream, finishes its own side,
    // and only then does read_some return 0 and end the loop below.
    EXPECT_TRUE(co_await (*s)->finish());
    std::string got;
    std::vector<std::uint8_t> buf(1024);
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, msg);

    // The echo has completed here, so the server's accept loop has already pushed this connection
    // into accepted.
    EXPECT_EQ(server.accepted.size(), 1u);
    if (!server.accepted.empty()) {
      auto client_chain = server.accepted[0].peer_certificates();
      EXPECT_EQ(client_chain.size(), 1u);
      if (!client_chain.empty()) {
        auto der = der_of_pem_first(pki().client_crt);
        EXPECT_EQ(client_chain[0], std::vector<std::uint8_t>(der.begin(), der.end()));
      }
    }
    co_await client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

// One refusal case: credentials for each side, the name the client asks for, the client's ALPN,
// and a substring its handshake error must contain.
struct Refusal {
  const char* name;
  Credentials client;
  Credentials server;
  std::string server_name;
  std::string client_alpn;
  std::string expect_in_reason;  // a piece of the client's readable reason
};

class QuicRefusal : public ::testing::TestWithParam<int> {};

// Credentials are {certificate, key, trust anchor}. The cases: a client certificate from a foreign
// CA, refused by the server; a foreign server CA and a name mismatch (hub.example), both rejected
// by the client; an ALPN the server does not offer; a client with no certificate or key.
std::vector<Refusal> refusals() {
  const Pki& p = pki();
  return {
      {"unknown client CA", {p.foreign_client_crt, p.foreign_client_key, p.ca}, p.server(),
       "localhost", kAlpn, "refused by peer (Certificate is bad)"},
      {"unknown server CA", p.client(), {p.foreign_server_crt, p.foreign_server_key, p.ca},
       "localhost", kAlpn,
       "peer certificate rejected: The certificate is NOT trusted. "
       "The certificate issuer is unknown"},
      {"wrong server name", p.client(), p.server(), "hub.example", kAlpn,
       "peer certificate rejected: The certificate is NOT trusted. "
       "The name in the certificate does not match"},
      {"ALPN mismatch", p.client(), p.server(), "localhost", "other-proto",
       "refused by peer (No supported application protocol"},
      {"missing client certificate", {"", "", p.ca}, p.server(), "localhost", kAlpn,
       "refused by peer (Certificate is required)"},
  };
}

TEST_P(QuicRefusal, HandshakeFailsWithReadableReason) {
  // The parameter indexes refusals(), so the Range below must match its size.
  const Refusal r = refusals()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(r.name);
  asio::io_context ioc;
  EchoServer server;
  // The server always offers kAlpn, so only the client's ALPN can differ.
  server.start(ioc, {r.server, kAlpn, {}});
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto client = make_client(ioc, {r.client, r.client_alpn, {}});
    auto conn = co_await client.connect(server.address, r.server_name);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) co_return;
    auto hs = co_await conn->handshake(5s);
    EXPECT_FALSE(hs);
    if (!hs) {
      // Failed separates a refusal from the TimedOut and Stopped kinds tested below; the
      // connection's close reason must say HandshakeFailed too.
      EXPECT_EQ(hs.error().kind, HandshakeError::Kind::Failed) << hs.error().text;
      EXPECT_NE(hs.error().text.find(r.expect_in_reason), std::string::npos) << hs.error().text;
      auto reason = conn->close_reason();
      EXPECT_TRUE(reason && reason->kind == CloseKind::HandshakeFailed);
    }
    // A refused client never becomes an accepted connection.
    EXPECT_TRUE(server.accepted.empty());
    co_await client.close(0, "stopped");
    co_await server.endpoint->close(0, "stopped");
  }());
}

// Range(0, 5) yields 0 to 4, one per entry of refusals(); a new case means raising the upper
// bound.
INSTANTIATE_TEST_SUITE_P(Cases, QuicRefusal, ::testing::Range(0, 5));

// A UDP socket that never answers.
struct SilentServer {
  // Bound to a free loopback port and never read, so the client's packets go unanswered.
  asio::ip::udp::socket socket;
  explicit SilentServer(asio::io_context& ioc)
      : socket(std::move(*bind_udp_socket(ioc.get_executor(), "127.0.0.1:0"))) {}
};

// With nobody answering, handshake(400ms) must end with TimedOut no sooner than 400 ms and well
// within 3 s.
TEST(QuicHandshake, SilentServerEndsAtTheDeadline) {
  asio::io_context ioc;
  SilentServer silent(ioc);
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto client = make_client(ioc, client_config());
    auto conn = co_await client.connect(silent.socket.local_endpoint(), "localhost");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto start = std::chrono::steady_clock::now();
    auto hs = co_await conn->handshake(400ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(hs);
    if (!hs) {
      EXPECT_EQ(hs.error().kind, HandshakeError::Kind::TimedOut);
    }
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    co_await client.close(0, "stopped");
  }());
}

TEST(QuicHandshake, StopSignalEndsTheWaitFirst) {
  asio::io_context ioc;
  SilentServer silent(ioc);
  run_task(ioc, [&]() -> asio::awaitable<void> {
    auto client = make_client(ioc, client_config());
    auto conn = co_await client.connect(silent.socket.local_endpoint(), "localhost");
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto start = std::chrono::steady_clock::now();
    // The second argument is an awaitable that stops the wait; sleep_for(200ms) ends long before
    // the 10 s deadline, so the result must be Stopped, not TimedOut.
    auto hs = co_await conn->handshake(10s, sleep_for(200ms));
    EXPECT_FALSE(hs);
    if (!hs) {
      EXPECT_EQ(hs.error().kind, HandshakeError::Kind::Stopped);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    co_await client.close(0, "stopped");
  }());
}

// Endpoint::client checks credentials when built: unparsable key text gives an error mentioning
// "key", an empty trust anchor one mentioning "anchor"; an address without a port cannot be bound.
TEST(QuicHandshake, BadCredentialsAreRefusedAtCreation) {
  asio::io_context ioc;
  auto socket = bind_udp_socket(ioc.get_executor(), "0.0.0.0:0");
  ASSERT_TRUE(socket);
  auto ep = Endpoint::client(std::move(*socket), {{pki().client_crt, "not a key", pki().ca}, kAlpn, {}});
  ASSERT_FALSE(ep);
  EXPECT_NE(ep.error().find("key"), std::string::npos) << ep.error();
  auto socket2 = bind_udp_socket(ioc.get_executor(), "0.0.0.0:0");
  ASSERT_TRUE(socket2);
  auto ep2 = Endpoint::client(std::move(*socket2), {{pki().client_crt, pki().client_key, ""}, kAlpn, {}});
  ASSERT_FALSE(ep2);
  EXPECT_NE(ep2.error().find("anchor"), std::string::npos) << ep2.error();
  EXPECT_FALSE(bind_udp_socket(ioc.get_executor(), "no-port"));
}

std::string der_of_pem_first(const std::string& pem) {
  // Base64 body of the first PEM block.
  auto begin = pem.find("-----BEGIN CERTIFICATE-----");
  // The body starts after the newline ending the BEGIN line; CR and LF are stripped below so only
  // base64 characters remain.
  auto body = pem.find('\n', begin) + 1;
  auto end = pem.find("-----END CERTIFICATE-----", body);
  std::string b64;
  for (char ch : pem.substr(body, end - body)) {
    if (ch != '\n' && ch != '\r') b64 += ch;
  }
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : b64) {
    if (ch == '=') break;
    // acc keeps incoming 6-bit groups at its low end; once 8 or more bits are pending, the top 8
    // of them form a byte. For "TWFu" (19, 22, 5, 46) bytes come after the 2nd, 3rd and 4th
    // characters, giving "Man"; '=' padding stops decoding.
    acc = (acc << 6) | static_cast<unsigned>(alphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace
}  // namespace qvx::quic::test
