/*
 * Tests that need no root: the exact ruleset text the kill switch feeds to nft, and the failure
 * paths of the kill switch, the ip command and the route installer. The KillSwitchPath fixture
 * points PATH at a private directory in SetUp and restores it in TearDown. In that directory a
 * tool is either missing or a script that logs its arguments to a file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/tun/ip_command.hpp"
#include "client/tun/kill_switch.hpp"
#include "client/tun/routes.hpp"

using namespace qvx::client;
namespace fs = std::filesystem;

TEST(KillSwitchRuleset, IsTheWholeTableWithTheThreeSlotsFilled) {
  // Declaring the table and then deleting it makes the delete succeed whether or not the table
  // already exists, so loading always replaces the old table. The chain drops all output except
  // loopback, the tunnel, UDP to the hub's port and DHCP client-to-server traffic.
  EXPECT_EQ(kill_switch_ruleset("qvc0", asio::ip::make_address_v4("198.51.100.4"), 8890),
            "table inet quorvex_ks\n"
            "delete table inet quorvex_ks\n"
            "table inet quorvex_ks {\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy drop;\n"
            "    oifname \"lo\" accept\n"
            "    oifname \"qvc0\" accept\n"
            "    ip daddr 198.51.100.4/32 udp dport 8890 accept\n"
            "    udp sport 68 udp dport 67 accept\n"
            "  }\n"
            "}\n");
  // Only the interface name, hub address and port change between rulesets.
  auto other = kill_switch_ruleset("tun7", asio::ip::make_address_v4("10.0.0.1"), 1);
  EXPECT_NE(other.find("    oifname \"tun7\" accept\n"), std::string::npos);
  EXPECT_NE(other.find("    ip daddr 10.0.0.1/32 udp dport 1 accept\n"), std::string::npos);
}

// Runs with PATH pointing at a directory of our own, so no real nft is reached.
class KillSwitchPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named per process and cleared first in case a crashed run left it.
    dir_ = fs::temp_directory_path() / ("qvx-ks-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // getenv may return null; an unset PATH is restored as an empty one.
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // An nft that records that it ran.
  fs::path recording_nft() {
    auto script = dir_ / "nft";
    // The script appends its arguments as one line per run to the file ran and ignores stdin.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "ran").string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return dir_ / "ran";
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(KillSwitchPath, MissingNftIsReportedWithTheSystemReason) {
  auto r = install_kill_switch({asio::ip::make_address("198.51.100.4"), 8890}, "qvc0");
  ASSERT_FALSE(r);
  // os error 2 is ENOENT, from trying to start an nft that is not on PATH.
  EXPECT_EQ(r.error(), "kill-switch needs nftables: No such file or directory (os error 2)");
  remove_kill_switch(true);  // a missing nft is skipped silently
}

TEST_F(KillSwitchPath, Ipv6HubAndUninstalledRemovalRunNothing) {
  auto ran = recording_nft();
  auto r = install_kill_switch({asio::ip::make_address("2001:db8::4"), 8890}, "qvc0");
  ASSERT_FALSE(r);
  // An IPv6 hub is refused before nft runs. Neither remove_kill_switch(false) nor destroying a
  // never-installed KillSwitch runs nft, which the missing log file proves.
  EXPECT_EQ(r.error(), "kill-switch v1 supports an IPv4 hub address only");
  remove_kill_switch(false);
  { KillSwitch never_installed; }
  EXPECT_FALSE(fs::exists(ran));

  // The owner removes an installed switch exactly once, by deleting the table.
  {
    auto ks = KillSwitch::install({asio::ip::make_address("198.51.100.4"), 8890}, "qvc0");
    ASSERT_TRUE(ks) << ks.error();
    // The move transfers ownership: only the moved-to object still counts as installed, so exactly
    // one delete runs when the scope ends.
    auto moved = std::move(*ks);
    EXPECT_TRUE(moved.installed());
    EXPECT_FALSE(ks->installed());
  }
  std::ifstream in(ran);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The install logged "-f -" (ruleset piped on stdin), and the single removal logged the table
  // delete.
  EXPECT_EQ(all, "-f -\ndelete table inet quorvex_ks\n");
}

TEST_F(KillSwitchPath, MissingIpIsReportedWithTheCommand) {
  auto r = run_ip({"route", "get", "192.0.2.1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot run ip route get 192.0.2.1: No such file or directory (os error 2)");
  // Removal skips commands that cannot start.
  remove_routes({{"route", "add", "10.0.0.0/8", "dev", "qvc0"}});
  // Installing fails at the lookup, before anything else.
  auto routes = install_routes({TunRouting::full, {}, false}, "qvc0", {asio::ip::make_address("192.0.2.1"), 1});
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error(),
            "cannot determine the route to the hub 192.0.2.1 — refusing to install routes that could "
            "loop the tunnel");
}
