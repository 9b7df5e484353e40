// The client tunnelling through a real lab hub on loopback: QUIC, mutual TLS, the per-stream
// key exchange, SOCKS5 and the status file, as a user meets them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "e2e/lab.hpp"
#include "e2e/local_servers.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/process.hpp"

using namespace std::chrono_literals;
using namespace qvx::testing;

namespace {

using TunnelTest = LabTest;

// Compares digests as hex so a failure prints 64 characters instead of megabytes of data.
std::string sha256_hex(const std::string& s) {
  return qvx::util::to_hex(qvx::crypto::sha256(qvx::crypto::as_bytes(s)));
}

}  // namespace

TEST_F(TunnelTest, PagesAndBulkDataCrossTheTunnel) {
  auto hub = start_hub();
  auto client = start_client();
  ASSERT_TRUE(client->wait_for("[Client] tunnel up to 127.0.0.1:", 15s)) << client->out() << client->err();
  // The client pins the hub certificate exactly once and stores its fingerprint as hub_cert_fp in
  // client.json.
  EXPECT_EQ(Child::count(client->out(), "[Client] pinned hub certificate "), 1);
  auto config = qvx::util::read_file(client_dir + "/client.json");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("\"hub_cert_fp\": \""), std::string::npos);

  // A page through curl's own SOCKS5 client.
  LocalServer web(LocalServer::Kind::http, "hello through the tunnel\n");
  auto page = fetch_through_socks(web.port());
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, "hello through the tunnel\n");

  // 64 MiB up and back down at once, compared by SHA-256.
  LocalServer echo(LocalServer::Kind::echo);
  auto relay = socks_connect(socks_port, "127.0.0.1", echo.port());
  // Reply code 0 is SOCKS5 success; anything else means the relay to the echo server was not set
  // up.
  ASSERT_EQ(relay.rep, 0);
  // 64 << 20 is 67,108,864 bytes. For example, byte 1 is 2654435761 >> 13 = 324027, truncated to
  // 187.
  std::string data(64u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Writes on its own thread while this thread reads. Writing all 64 MiB before reading would fill
  // the echo path's buffers, and both ends would block.
  std::thread writer([&] {
    write_all(relay.fd, data.data(), data.size());
    ::shutdown(relay.fd, SHUT_WR);
  });
  // Returns once the echo server closes, which happens after it sees the writer's half-close.
  std::string back = read_to_end(relay.fd);
  writer.join();
  ::close(relay.fd);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(sha256_hex(back), sha256_hex(data));

  // A client that half-closes after its request still receives the whole answer.
  LocalServer responder(LocalServer::Kind::respond, {}, 1u << 20);
  auto half = socks_connect(socks_port, "127.0.0.1", responder.port());
  ASSERT_EQ(half.rep, 0);
  write_all(half.fd, "request", 7);
  ::shutdown(half.fd, SHUT_WR);
  EXPECT_EQ(read_to_end(half.fd).size(), 1u << 20);
  ::close(half.fd);

  std::string status;
  // Polls up to 50 times at 100 ms, about 5 s, until all three streams (page, echo, half-close)
  // are counted as finished.
  for (int i = 0; i < 50 && status.find("Streams: 0 active / 3 total") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    status = status_text();
  }
  EXPECT_NE(status.find("Tunnel: connected\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Streams: 0 active / 3 total\n"), std::string::npos) << status;
  EXPECT_NE(status.find("VID:    "), std::string::npos) << status;
  // Any output on the client's stderr fails the test.
  EXPECT_EQ(client->err(), "");
}

TEST_F(TunnelTest, HubRefusalsBecomeSocksReplies) {
  struct Case { std::vector<std::string> hub_options; std::string dest; int rep; std::string text; };
  LocalServer web(LocalServer::Kind::http, "x");
  // A port just released, used as the destination that the hub cannot reach.
  const std::uint16_t closed_port = free_port(false);
  const Case cases[] = {
      {{}, "10.255.255.1", 0x02, "destination not in the hub relay allowlist"},
      {{}, "127.0.0.1:closed", 0x05, "hub could not reach the destination"},
      {{"--refuse-with", "1"}, "127.0.0.1", 0x02, "access denied by the hub (revoked or unauthorized)"},
      {{"--refuse-with", "3"}, "127.0.0.1", 0x01, "relay request rejected"},
      {{"--refuse-with", "5"}, "127.0.0.1", 0x01, "relay busy"},
      {{"--refuse-with", "6"}, "127.0.0.1", 0x01, "hub has the transparent-TUN gateway disabled"},
      {{"--refuse-with", "9"}, "127.0.0.1", 0x02, "access denied by the hub (revoked or unauthorized)"},
  };
  for (const auto& c : cases) {
    // A new hub with this case's options and a new client start on each pass; both objects are
    // destroyed at the end of the pass, and the same ports are reused.
    auto hub = start_hub(c.hub_options);
    auto client = start_client();
    ASSERT_TRUE(client->wait_for("[Client] tunnel up", 15s)) << client->err();
    bool closed = c.dest == "127.0.0.1:closed";
    std::string ip = closed ? "127.0.0.1" : c.dest;
    std::uint16_t port = closed ? closed_port : (c.dest == "127.0.0.1" ? web.port() : 80);
    auto r = socks_connect(socks_port, ip, port);
    EXPECT_EQ(r.rep, c.rep) << c.text;
    ::close(r.fd);
    std::string line = fmt::format("[Client] relay {}:{} failed: {}\n", ip, port, c.text);
    // Each refusal must also be logged on stderr with the destination and the reason text.
    EXPECT_TRUE(client->wait_for(line, 5s, /*on_err=*/true)) << client->err();
  }
}

// Each connection starts its relay's key exchange once its greeting is accepted; local clients
// that then fail their request, or leave before it, get their answer at once, drop that stream,
// and leave the tunnel as it was.
TEST_F(TunnelTest, SocksClientsThatNeverCompleteARequestLeaveNothingBehind) {
  auto hub = start_hub();
  auto client = start_client();
  ASSERT_TRUE(client->wait_for("[Client] tunnel up", 15s)) << client->err();
  const std::string ok("\x05\x00", 2), ipv4_request("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  // The expected refusal: version 5, the code, reserved 0, address type 1, then a zero address and
  // a zero port, 10 bytes in all.
  auto reply = [](int rep) { return std::string("\x05") + static_cast<char>(rep) + std::string("\x00\x01\0\0\0\0\0\0", 8); };
  struct Case { std::string name, sent, answer; };
  // Offering only method 2 gets 0xFF and no request. BIND (command 2) gets 0x07, address type 5
  // gets 0x08, and a request cut after 6 of its 10 bytes gets 0x01.
  const Case cases[] = {
      {"only username/password offered", std::string("\x05\x01\x02", 3), "\x05\xFF"},
      {"gone after the greeting", std::string("\x05\x01\x00", 3), ok + reply(0x01)},
      {"BIND", std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13), ok + reply(0x07)},
      {"address type 5", std::string("\x05\x01\x00\x05\x01\x00\x05", 7), ok + reply(0x08)},
      {"request cut short", std::string("\x05\x01\x00", 3) + ipv4_request.substr(0, 6), ok + reply(0x01)},
  };
  // Repeats the five cases 20 times, 100 connections in all. The status must then count exactly
  // one stream, the page fetch that follows.
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : cases) {
      ASSERT_EQ(socks_exchange(socks_port, c.sent), c.answer) << c.name;
    }
  }
  LocalServer web(LocalServer::Kind::http, "still here\n");
  auto page = fetch_through_socks(web.port());
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, "still here\n");
  std::string status;
  for (int i = 0; i < 50 && status.find("Streams: 0 active / 1 total") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    status = status_text();
  }
  EXPECT_NE(status.find("Streams: 0 active / 1 total\n"), std::string::npos) << status;
  EXPECT_EQ(client->err(), "");
}

TEST_F(TunnelTest, WithoutTunnelSocksRefusesAndStatusTellsWhy) {
  // With --silent the client's handshake with the hub times out. SOCKS5 still accepts method 0,
  // but CONNECT is answered with 0x01.
  auto hub = start_hub({"--silent"});
  auto client = start_client();
  auto r = socks_connect(socks_port, "127.0.0.1", 80);
  EXPECT_EQ(r.method, 0x00);
  EXPECT_EQ(r.rep, 0x01);
  ::close(r.fd);
  std::string status;
  // Polls up to 150 times at 100 ms, about 15 s, so there is time for the handshake timeout to
  // show up in the status.
  for (int i = 0; i < 150 && status.find("Last error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    status = status_text();
  }
  EXPECT_NE(status.find("Tunnel: not connected\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Last error: handshake with hub timed out\n"), std::string::npos) << status;
  // The request is refused before any relay attempt, so no relay failure line may appear.
  EXPECT_EQ(client->err().find("[Client] relay"), std::string::npos);
}

TEST_F(TunnelTest, ChangedHubCertificateIsRefused) {
  {
    auto hub = start_hub();
    auto client = start_client();
    ASSERT_TRUE(client->wait_for("[Client] tunnel up", 15s)) << client->err();
  }
  auto hub = start_hub({"--fresh-relay-cert"});
  auto client = start_client();
  std::string status;
  for (int i = 0; i < 100 && status.find("Last error") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    status = status_text();
  }
  EXPECT_NE(status.find("Last error: hub certificate changed (pinned "), std::string::npos) << status;
  EXPECT_NE(status.find("— refusing; verify the hub, then remove hub_cert_fp from client.json\n"), std::string::npos);
  // With the changed certificate refused, the tunnel must never come up.
  EXPECT_EQ(client->out().find("tunnel up"), std::string::npos);
}

TEST_F(TunnelTest, LostConnectionReconnectsAfterAShortPause) {
  // The hub drops the connection after 700 ms. The test expects a reconnect message within 10 s
  // and a new tunnel within 5 s of it.
  auto hub = start_hub({"--close-after-ms", "700"});
  auto client = start_client();
  ASSERT_TRUE(client->wait_for("[Client] tunnel up", 15s)) << client->err();
  EXPECT_TRUE(client->wait_for("[Client] tunnel closed — reconnecting (", 10s)) << client->out();
  EXPECT_TRUE(client->wait_for("[Client] tunnel up", 5s, false, 2)) << client->out();
}

TEST_F(TunnelTest, RunRefusesAnUnenrolledDirectory) {
  // This subdirectory is never created. run must exit with status 1 and print exactly the
  // enrollment hint.
  auto r = run({kClient, "run", "--dir", dir / "empty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Client failed: not enrolled — run 'quorvex-client enroll --token <token>' first\n");
}

// From an empty state directory: csr, a token bound to it, enroll against the lab dashboard,
// then run and a page through SOCKS5.
TEST(EnrollThenTunnel, FromAnEmptyStateDirectory) {
  // Uses no LabTest fixture, because enrollment goes through a token and the dashboard instead of
  // SetUp's direct signing.
  TempDir dir{"enroll-run"};
  const std::string hub_dir = dir / "hub", client_dir = dir / "client";
  // Prefixes argv with env, so NAME=value entries in env set variables for that one program, as
  // with QUORVEX_RELAY_PORT below.
  auto run = [](const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
    std::vector<std::string> full{"env"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = qvx::util::run_process(full);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(qvx::util::ProcessResult{});
  };
  ASSERT_EQ(run({kLabHub, "init", "--dir", hub_dir}).status, 0);
  // The API port is chosen here rather than left at 0, because the token is built with its https
  // address.
  const std::uint16_t relay_port = free_port(true), socks_port = free_port(false), api_port = free_port(false);
  Child hub({kLabHub, "serve", "--dir", hub_dir, "--api", fmt::format("127.0.0.1:{}", api_port), "--relay",
             fmt::format("127.0.0.1:{}", relay_port), "--allow", "127.0.0.0/8"},
            dir.path(), "hub");
  ASSERT_TRUE(hub.wait_for("[labhub] relay", 10s)) << hub.err();

  auto csr = run({kClient, "csr", "--dir", client_dir});
  ASSERT_EQ(csr.status, 0) << csr.err;
  // --bind-csr ties the token to this node.csr, which enroll then confirms. The token's printed
  // output is passed to enroll as one argument.
  auto token = run({kLabHub, "token", "--dir", hub_dir, "--api", fmt::format("https://127.0.0.1:{}", api_port),
                    "--mesh", fmt::format("127.0.0.1:{}", relay_port), "--bind-csr", client_dir + "/node.csr"});
  ASSERT_EQ(token.status, 0) << token.err;
  auto enroll = run({kClient, "enroll", "--insecure-tls", "--dir", client_dir, token.out},
                    {fmt::format("QUORVEX_RELAY_PORT={}", relay_port)});
  ASSERT_EQ(enroll.status, 0) << enroll.err;
  EXPECT_NE(enroll.out.find("[Client] token is bound to this CSR ✓\n"), std::string::npos) << enroll.out;
  EXPECT_NE(enroll.out.find("[Client] CA fingerprint verified ("), std::string::npos);
  EXPECT_NE(enroll.out.find(fmt::format("[Client] enrolled. relay endpoint: 127.0.0.1:{}\n", relay_port)),
            std::string::npos);
  EXPECT_NE(enroll.out.find("Enrolled. VID "), std::string::npos);

  // Unlike start_client, no --hub is passed; the test relies on the relay endpoint that enroll
  // reported.
  Child client({kClient, "run", "--dir", client_dir, "--socks", fmt::format("127.0.0.1:{}", socks_port)},
               dir.path(), "client");
  ASSERT_TRUE(client.wait_for("[Client] tunnel up to ", 15s)) << client.out() << client.err();
  LocalServer web(LocalServer::Kind::http, "enrolled and tunnelled\n");
  auto page = run({"curl", "-sS", "--noproxy", "", "--max-time", "20", "--socks5-hostname",
                   fmt::format("127.0.0.1:{}", socks_port), fmt::format("http://127.0.0.1:{}/", web.port())});
  EXPECT_EQ(page.out, "enrolled and tunnelled\n") << page.err;
}
