/*
 * Checks how apply_run_overrides lays a cli::Run over a stored client::ClientConfig: an empty Run
 * leaves the record equal, each option given replaces its field, and kill_switch can only be
 * turned on.
 */
#include <gtest/gtest.h>

#include "main/run_command.hpp"

using namespace qvx;

TEST(RunOverrides, CommandLineLaysOverTheStoredRecord) {
  client::ClientConfig stored;
  stored.hub_relay = "10.0.0.1:8890";
  stored.split_routes = {"172.16.0.0/12"};
  stored.kill_switch = true;
  stored.routing_mode = client::RoutingMode::split;

  cli::Run none;
  EXPECT_EQ(cli::apply_run_overrides(stored, none), stored) << "no option changes nothing";

  cli::Run all;
  all.hub = "1.2.3.4:9000";
  all.socks = "127.0.0.2:1081";
  all.server_name = "hub.lab";
  all.tun = "full";
  all.route = {"10.0.0.0/8", "192.168.0.0/16"};
  auto c = cli::apply_run_overrides(stored, all);
  EXPECT_EQ(c.hub_relay, "1.2.3.4:9000");
  EXPECT_EQ(c.socks_addr, "127.0.0.2:1081");
  EXPECT_EQ(c.server_name, "hub.lab");
  EXPECT_EQ(c.routing_mode, client::RoutingMode::full);
  EXPECT_EQ(c.split_routes, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  // all.kill_switch is never set here, yet the stored true survives, so the option only ever adds
  // the switch.
  EXPECT_TRUE(c.kill_switch) << "the flag cannot turn a stored true off";

  stored.kill_switch = false;
  cli::Run ks;
  ks.kill_switch = true;
  EXPECT_TRUE(cli::apply_run_overrides(stored, ks).kill_switch);
}
