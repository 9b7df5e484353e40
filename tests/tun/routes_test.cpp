#include <gtest/gtest.h>

#include "client/tun/routes.hpp"

using namespace qvx::client;

namespace {

struct LookupCase {
  const char* output;
  std::optional<std::string> gateway;
  std::optional<std::string> device;
};

const asio::ip::address hub = asio::ip::make_address("203.0.113.7");

TunSettings split(std::vector<std::string> routes) { return {TunRouting::split, std::move(routes), false}; }
TunSettings full() { return {TunRouting::full, {}, false}; }

}  // namespace

TEST(RouteLookup, TakesTheWordAfterViaAndDev) {
  const LookupCase cases[] = {
      {"203.0.113.7 via 192.168.1.1 dev eth0 src 192.168.1.20 uid 0\n    cache \n", "192.168.1.1", "eth0"},
      {"192.168.1.5 dev eth0 src 192.168.1.20 uid 0\n    cache \n", std::nullopt, "eth0"},
      {"local 127.0.0.1 dev lo table local src 127.0.0.1 uid 0", std::nullopt, "lo"},
      {"203.0.113.7 via 10.0.0.1 src 10.0.0.2", "10.0.0.1", std::nullopt},  // no device at all
      {"", std::nullopt, std::nullopt},
      // A value is consumed: "dev via" makes "via" the device, and the word after it is plain.
      {"x dev via 10.0.0.1", std::nullopt, "via"},
      {"x via dev eth0", "dev", std::nullopt},
      // A later keyword replaces the earlier value; a trailing one clears it.
      {"x dev eth0 dev eth1", std::nullopt, "eth1"},
      {"x via 10.0.0.1 dev eth0 via", std::nullopt, "eth0"},
      {"x via 10.0.0.1 dev eth0 dev", "10.0.0.1", std::nullopt},
      // Words are split on any white space, including tabs, newlines and Unicode spaces.
      {"x\tvia\n10.0.0.1\xC2\xA0" "dev\xE2\x80\x83" "eth0", "10.0.0.1", "eth0"},
      // Invalid UTF-8 is replaced, not fatal.
      {"x via \xFF\xFE dev eth0", "\xEF\xBF\xBD\xEF\xBF\xBD", "eth0"},
      // Keywords are case-sensitive words, not substrings.
      {"x VIA 10.0.0.1 devx eth0 dev eth2", std::nullopt, "eth2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = parse_route_get(c.output);
    EXPECT_EQ(got.gateway, c.gateway);
    EXPECT_EQ(got.device, c.device);
  }
}

TEST(RouteLayout, PinsTheHubThenAddsTheModeRoutes) {
  const RouteLookup via_gw{"192.168.1.1", "eth0"};
  const RouteLookup direct{std::nullopt, "eth0"};
  const IpArgs pin{"route", "add", "203.0.113.7/32", "via", "192.168.1.1", "dev", "eth0"};

  auto s = route_layout(split({"10.0.0.0/8", "172.16.0.0/12"}), "qvc0", hub, via_gw);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (std::vector<IpArgs>{pin,
                                     {"route", "add", "10.0.0.0/8", "dev", "qvc0"},
                                     {"route", "add", "172.16.0.0/12", "dev", "qvc0"}}));

  auto f = route_layout(full(), "qvc0", hub, via_gw);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, (std::vector<IpArgs>{pin,
                                     {"route", "add", "0.0.0.0/1", "dev", "qvc0"},
                                     {"route", "add", "128.0.0.0/1", "dev", "qvc0"}}));

  // A hub on a directly connected network needs no pin.
  auto d = route_layout(full(), "qvc0", hub, direct);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0][2], "0.0.0.0/1");

  // Split entries are passed on exactly as configured; ip judges them.
  auto odd = route_layout(split({"10.0.0.1/99", "fd00::/8"}), "qvc0", hub, direct);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[0][2], "10.0.0.1/99");
  EXPECT_EQ((*odd)[1][2], "fd00::/8");

  // An IPv6 hub is pinned with a host route of its own family.
  auto v6 = route_layout(full(), "qvc0", asio::ip::make_address("2001:db8::7"), {"fe80::1", "eth0"});
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0], (IpArgs{"route", "add", "2001:db8::7/128", "via", "fe80::1", "dev", "eth0"}));
}

TEST(RouteLayout, RefusesBeforeAnythingIsAdded) {
  const std::string no_route =
      "cannot determine the route to the hub 203.0.113.7 — refusing to install routes that could "
      "loop the tunnel";
  struct Case {
    TunSettings settings;
    RouteLookup lookup;
    std::string error;
  } cases[] = {
      {full(), {"10.0.0.1", std::nullopt}, no_route},
      {full(), {}, no_route},
      {split({"10.0.0.0/8"}), {}, no_route},  // the lookup is judged first
      {split({}), {"192.168.1.1", "eth0"}, "split mode needs at least one --route <CIDR>"},
      {split({"10.0.0.0/8", "10.0.0.1", "bad"}), {"192.168.1.1", "eth0"},
       "split route '10.0.0.1' must be a CIDR"},
  };
  for (const auto& c : cases) {
    auto got = route_layout(c.settings, "qvc0", hub, c.lookup);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(RouteLayout, DeleteTurnsOnlyTheSecondWordAdd) {
  EXPECT_EQ(delete_args({"route", "add", "10.0.0.0/8", "dev", "qvc0"}),
            (IpArgs{"route", "del", "10.0.0.0/8", "dev", "qvc0"}));
  EXPECT_EQ(delete_args({"route", "add", "add", "dev", "add"}), (IpArgs{"route", "del", "add", "dev", "add"}));
  EXPECT_EQ(delete_args({"route", "replace", "10.0.0.0/8"}), (IpArgs{"route", "replace", "10.0.0.0/8"}));
  EXPECT_EQ(delete_args({"add"}), (IpArgs{"add"}));
  EXPECT_EQ(join_args({"route", "add", "10.0.0.0/8", "dev", "qvc0"}), "route add 10.0.0.0/8 dev qvc0");
}
