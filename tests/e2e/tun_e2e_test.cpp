// The transparent TUN as a user meets it: the real client and lab hub, a real qvc0, real routes
// and a real nftables kill switch, each test inside a network namespace of its own so the host's
// interfaces, routes and ruleset are never touched. Root only; skipped (77) elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "e2e/lab.hpp"
#include "e2e/local_servers.hpp"
#include "tun/netns_support.hpp"
#include "util/process.hpp"

using namespace std::chrono_literals;
using namespace qvx::testing;

namespace {

const std::string kTunUp = "[Client] TUN up: 10.77.0.2/24 via 10.77.0.1 (mode full, 2 routes, kill-switch on)\n";
const std::string kTunDown = "[Client] TUN down — routes and kill-switch removed\n";

class TunE2eTest : public LabTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).status, 0);
    LabTest::SetUp();
  }
};

// Once a TUN session has run, SIGTERM ends only the session, so the client is killed outright
// at the end of each test.
struct KillAtEnd {
  Child& child;
  ~KillAtEnd() { child.stop(SIGKILL); }
};

// The routes on qvc0 other than the kernel's own route to the tunnel network.
std::vector<std::string> tunnel_routes() {
  auto r = LabTest::run({"ip", "-4", "route", "show", "dev", "qvc0"});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.find("proto kernel") == std::string::npos) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

bool kill_switch_table_present() { return LabTest::run({"nft", "list", "table", "inet", "quorvex_ks"}).status == 0; }

}  // namespace

TEST_F(TunE2eTest, FullModeWithKillSwitchCarriesPingsAndComesDownOnSigterm) {
  // A second way out that full routing does not cover (a more specific route): only the kill
  // switch stops traffic from leaving through it.
  for (auto argv : {std::vector<std::string>{"ip", "link", "add", "side0", "type", "veth", "peer", "name", "side1"},
                    {"ip", "addr", "add", "192.0.2.1/24", "dev", "side0"},
                    {"ip", "link", "set", "side1", "up"},
                    {"ip", "link", "set", "side0", "up"}})
    ASSERT_EQ(run(argv).status, 0);
  ASSERT_EQ(qvx::test::send_udp("192.0.2.9", 9, "x"), 0);

  auto hub = start_hub({"--tun-pool", "10.77.0.0/24", "--tun-mtu", "1400"});
  auto client = start_client({"--tun", "full", "--kill-switch"});
  KillAtEnd kill{*client};
  ASSERT_TRUE(client->wait_for(kTunUp, 20s)) << client->out() << client->err();
  auto link = run({"ip", "-o", "-4", "addr", "show", "dev", "qvc0"});
  EXPECT_NE(link.out.find("inet 10.77.0.2/24"), std::string::npos) << link.out;
  EXPECT_NE(run({"ip", "-o", "link", "show", "qvc0"}).out.find("mtu 1400"), std::string::npos);

  auto ping = run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.77.0.1"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
  EXPECT_EQ(tunnel_routes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  auto table = run({"nft", "list", "table", "inet", "quorvex_ks"});
  EXPECT_NE(table.out.find("policy drop;"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("oifname \"qvc0\" accept"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(fmt::format("ip daddr 127.0.0.1 udp dport {} accept", relay_port)), std::string::npos)
      << table.out;
  EXPECT_EQ(qvx::test::send_udp("192.0.2.9", 9, "x"), EPERM);
  LocalServer web(LocalServer::Kind::http, "beside the TUN\n");
  EXPECT_EQ(fetch_through_socks(web.port()).out, "beside the TUN\n");

  client->signal(SIGTERM);
  ASSERT_TRUE(client->wait_for(kTunDown, 10s)) << client->out() << client->err();
  EXPECT_TRUE(tunnel_routes().empty());
  EXPECT_FALSE(kill_switch_table_present());
  EXPECT_EQ(qvx::test::send_udp("192.0.2.9", 9, "x"), 0);
  EXPECT_TRUE(client->running());
  EXPECT_EQ(fetch_through_socks(web.port()).out, "beside the TUN\n");
  EXPECT_EQ(client->err(), "");
}

TEST_F(TunE2eTest, HubWithoutGatewayRefusesAndSocksCarriesOn) {
  auto hub = start_hub();
  auto client = start_client({"--tun", "full", "--kill-switch"});
  KillAtEnd kill{*client};
  EXPECT_TRUE(client->wait_for("[Client] transparent TUN: hub has the transparent-TUN gateway disabled\n", 20s,
                               /*on_err=*/true))
      << client->err();
  EXPECT_NE(run({"ip", "link", "show", "qvc0"}).status, 0);
  EXPECT_FALSE(kill_switch_table_present());
  LocalServer web(LocalServer::Kind::http, "still here\n");
  EXPECT_EQ(fetch_through_socks(web.port()).out, "still here\n");
}

TEST_F(TunE2eTest, WithoutRootTheTunIsRefusedAndSocksCarriesOn) {
  // nobody must reach its state directory whatever umask made the test's directory.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                               std::filesystem::perms::group_exec);
  ASSERT_EQ(run({"chown", "-R", "65534:65534", client_dir}).status, 0);
  auto hub = start_hub({"--tun-pool", "10.77.0.0/24"});
  Child client({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kClient, "run", "--dir",
                client_dir, "--hub", fmt::format("127.0.0.1:{}", relay_port), "--socks",
                fmt::format("127.0.0.1:{}", socks_port), "--tun", "full"},
               dir.path(), "client-nobody");
  KillAtEnd kill{client};
  EXPECT_TRUE(client.wait_for(
      "[Client] transparent TUN: transparent TUN mode 'full' needs root (CAP_NET_ADMIN); SOCKS5 remains available\n",
      20s, /*on_err=*/true))
      << client.out() << client.err();
  EXPECT_NE(run({"ip", "link", "show", "qvc0"}).status, 0);
  LocalServer web(LocalServer::Kind::http, "as nobody\n");
  EXPECT_EQ(fetch_through_socks(web.port()).out, "as nobody\n");
}

TEST_F(TunE2eTest, TheNextHubConnectionBringsTheTunBack) {
  auto hub = start_hub({"--tun-pool", "10.77.0.0/24", "--close-after-ms", "3000"});
  auto client = start_client({"--tun", "full", "--kill-switch"});
  KillAtEnd kill{*client};
  ASSERT_TRUE(client->wait_for(kTunUp, 20s)) << client->out() << client->err();
  ASSERT_TRUE(client->wait_for("[Client] tunnel closed — reconnecting (", 10s)) << client->out();
  // The old session has removed everything before the new one creates its interface.
  ASSERT_TRUE(client->wait_for(kTunUp, 10s, false, 2)) << client->out() << client->err();
  const auto out = client->out();
  EXPECT_LT(out.find(kTunDown), out.rfind(kTunUp)) << out;
  EXPECT_EQ(client->err().find("cannot create TUN"), std::string::npos) << client->err();
}

int main(int argc, char** argv) {
  auto skip = [](const char* why) {
    std::printf("TUN end-to-end tests skipped: %s\n", why);
    return 77;
  };
  if (::geteuid() != 0) return skip("needs root (network namespaces, TUN devices, nftables)");
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return skip("/dev/net/tun cannot be opened");
  ::close(tun);
  for (const char* tool : {"ip", "nft", "ping", "curl", "setpriv"}) {
    auto r = qvx::util::run_process({"sh", "-c", fmt::format("command -v {}", tool)});
    if (!r || r->status != 0) return skip(fmt::format("{} is missing", tool).c_str());
  }
  if (::unshare(CLONE_NEWNET) != 0) return skip("cannot create a network namespace");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
