/*
 * Checks, inside a network namespace, that the nftables kill switch drops outbound traffic except
 * loopback, the tunnel interface and UDP to the hub endpoint, and that removing it restores
 * traffic. A GatewayPeer namespace provides reachable addresses, including the hub, so accepted
 * datagrams can be received on the far side. Reinstalling and a rejected ruleset are checked by
 * listing the whole nft ruleset before and after.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/tun/kill_switch.hpp"
#include "netns_support.hpp"

using namespace qvx::client;
using namespace qvx::test;
using namespace std::chrono_literals;

namespace {

// The peer puts this address on its loopback, so packets the hub rule accepts actually arrive.
const asio::ip::udp::endpoint hub{asio::ip::make_address("198.51.100.4"), 8890};

// Counts occurrences of what, overlapping ones included, since each search restarts one byte past
// the previous hit.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// IPv6 form of send_udp that returns the sendto errno or 0; it shows that the inet-family table
// also blocks IPv6.
int send_udp6(const std::string& addr, std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  ::inet_pton(AF_INET6, addr.c_str(), &sa.sin6_addr);
  int err = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ? errno : 0;
  ::close(fd);
  return err;
}

}  // namespace

using KillSwitchNs = NetnsTest;

TEST_F(KillSwitchNs, LetsOnlyTheHubPortThroughUntilRemoved) {
  GatewayPeer peer;
  // These sockets live in the peer namespace, reached over the veth pair.
  int hub_port = peer.udp_socket("198.51.100.4", 8890);
  int other_port = peer.udp_socket("198.51.100.4", 9999);
  int gw = peer.udp_socket("10.99.0.1", 53);
  {
    auto ks = KillSwitch::install(hub, "qvc0");
    ASSERT_TRUE(ks) << ks.error();
    auto table = must({"nft", "list", "table", "inet", "quorvex_ks"});
    EXPECT_NE(table.find("oifname \"qvc0\" accept"), std::string::npos) << table;
    EXPECT_NE(table.find("ip daddr 198.51.100.4 udp dport 8890 accept"), std::string::npos) << table;
    EXPECT_NE(table.find("policy drop"), std::string::npos) << table;

    // Accepted by the hub rule and delivered to the peer's socket on port 8890.
    EXPECT_EQ(send_udp("198.51.100.4", 8890, "quic"), 0);
    EXPECT_EQ(receive_udp(hub_port, 2000ms), "quic");
    // Everything else leaving the host is dropped at the output hook.
    EXPECT_EQ(send_udp("198.51.100.4", 9999, "leak"), EPERM);
    EXPECT_EQ(send_udp("10.99.0.1", 53, "dns"), EPERM);
    EXPECT_EQ(send_udp6("2001:db8:5::4", 8890), EPERM);
    EXPECT_EQ(receive_udp(other_port, 100ms), std::nullopt);
    EXPECT_EQ(receive_udp(gw, 100ms), std::nullopt);
    // Loopback stays open.
    EXPECT_EQ(send_udp("127.0.0.1", 9, "local"), 0);
  }  // dropped: the table goes
  EXPECT_NE(run({"nft", "list", "table", "inet", "quorvex_ks"}).status, 0);
  // With the table gone, the port that was blocked before now receives.
  EXPECT_EQ(send_udp("198.51.100.4", 9999, "after"), 0);
  EXPECT_EQ(receive_udp(other_port, 2000ms), "after");
}

TEST_F(KillSwitchNs, ReinstallReplacesAndRemovalIsQuietWhenGone) {
  // Installing twice leaves one table with only the second hub's rule, because the loaded ruleset
  // deletes the table before recreating it.
  ASSERT_TRUE(install_kill_switch(hub, "qvc0"));
  ASSERT_TRUE(install_kill_switch({asio::ip::make_address("192.0.2.9"), 443}, "qvc0"));
  auto tables = must({"nft", "list", "ruleset"});
  EXPECT_EQ(count(tables, "table inet quorvex_ks"), 1u) << tables;
  EXPECT_EQ(count(tables, "ip daddr"), 1u) << tables;
  EXPECT_NE(tables.find("ip daddr 192.0.2.9 udp dport 443 accept"), std::string::npos) << tables;

  // The empty listing shows that removal left no other tables or chains behind.
  remove_kill_switch(true);
  EXPECT_EQ(must({"nft", "list", "ruleset"}), "");
  remove_kill_switch(true);  // already gone: nothing happens
  EXPECT_EQ(must({"nft", "list", "ruleset"}), "");
}

TEST_F(KillSwitchNs, ARejectedRulesetChangesNothing) {
  ASSERT_TRUE(install_kill_switch(hub, "qvc0"));
  const auto before = must({"nft", "list", "ruleset"});
  // An interface name nft cannot parse inside its quotes.
  auto r = install_kill_switch(hub, "qv\"c0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("kill-switch rejected: ")) << r.error();
  EXPECT_NE(r.error().find("Error:"), std::string::npos) << r.error();
  // The reported message is trimmed of a trailing newline or space.
  EXPECT_EQ(r.error().back() != '\n' && r.error().back() != ' ', true);
  EXPECT_EQ(must({"nft", "list", "ruleset"}), before);
  remove_kill_switch(true);
}
