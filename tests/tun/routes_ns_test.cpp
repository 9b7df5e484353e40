
/*
 * Runs install_routes against the real kernel routing table inside a private namespace, with the
 * fixture creating a live TUN device qvc0 and each test adding a GatewayPeer to supply a gateway
 * and the hub addresses. Every test reads the table with `ip route` before and after. It checks
 * that dropping the returned object, or calling remove(), takes away exactly the routes it added.
 * LoggedTools records the ip calls the code makes, so the order of lookups, adds and deletes can
 * be compared line by line.
 */
#include <cstddef>

#include <asio/io_context.hpp>

#include "client/tun/routes.hpp"
#include "client/tun/tun_device.hpp"
#include "netns_support.hpp"

using namespace qvx::client;
using namespace qvx::test;

namespace {

const asio::ip::udp::endpoint hub{asio::ip::make_address("198.51.100.4"), 8890};

// Both helpers leave the third TunSettings field false, the field the session tests set to turn
// the kill switch on.
TunSettings split(std::vector<std::string> r) { return {TunRouting::split, std::move(r), false}; }
TunSettings full() { return {TunRouting::full, {}, false}; }

bool has_route(const std::string& table, const std::string& line) {
  return table.find(line) != std::string::npos;
}

}  // namespace

// Routes written as "dev qvc0" need that device to exist, so every test gets one before its body
// runs; without it ip fails as in the qvc9 case below.
class RoutesNs : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A fatal assertion here stops the test before its body runs, so the body can assume dev is
    // set.
    auto d = TunDevice::create(io.get_executor(), {"qvc0", asio::ip::make_address_v4("10.77.0.2"), 24, 1400});
    ASSERT_TRUE(d) << d.error();
    dev.emplace(std::move(*d));
  }
  asio::io_context io;
  // Optional because a TunDevice only comes out of create's result; it stays held for the
  // fixture's lifetime so qvc0 stays up for the whole test.
  std::optional<TunDevice> dev;
};

TEST_F(RoutesNs, SplitRoutesComeAfterThePinAndGoInReverse) {
  GatewayPeer peer;
  // Only calls found through PATH are logged; the test's own queries go to log.real("ip") so they
  // stay out of calls().
  LoggedTools log({"ip"});
  {
    auto routes = install_routes(split({"10.0.0.0/8", "172.16.0.0/12"}), "qvc0", hub);
    ASSERT_TRUE(routes) << routes.error();
    // Three routes: the hub pin plus the two split routes.
    EXPECT_EQ(routes->size(), 3u);
    auto table = must({log.real("ip"), "route", "show"});
    EXPECT_TRUE(has_route(table, "198.51.100.4 via 10.99.0.1 dev veth0")) << table;
    EXPECT_TRUE(has_route(table, "10.0.0.0/8 dev qvc0")) << table;
    EXPECT_TRUE(has_route(table, "172.16.0.0/12 dev qvc0")) << table;
    EXPECT_NE(must({log.real("ip"), "route", "get", "10.1.2.3"}).find("dev qvc0"), std::string::npos);
  }  // dropped: removed
  auto table = must({log.real("ip"), "route", "show"});
  EXPECT_FALSE(has_route(table, "198.51.100.4")) << table;
  EXPECT_FALSE(has_route(table, "10.0.0.0/8")) << table;
  EXPECT_FALSE(has_route(table, "172.16.0.0/12")) << table;
  // One lookup of the hub, then the pin, then the split routes in configured order; deletion runs
  // in reverse, so the pin goes last.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{
                             "ip route get 198.51.100.4",
                             "ip route add 198.51.100.4/32 via 10.99.0.1 dev veth0",
                             "ip route add 10.0.0.0/8 dev qvc0",
                             "ip route add 172.16.0.0/12 dev qvc0",
                             "ip route del 172.16.0.0/12 dev qvc0",
                             "ip route del 10.0.0.0/8 dev qvc0",
                             "ip route del 198.51.100.4/32 via 10.99.0.1 dev veth0",
                         }));
}

TEST_F(RoutesNs, AnExistingRouteIsSkippedNotCountedAndKept) {
  GatewayPeer peer;
  // This route exists before install_routes runs and must survive remove().
  must({"ip", "route", "add", "10.0.0.0/8", "dev", "veth0"});
  // The hub is on the directly connected veth network: no pin route.
  auto routes = install_routes(split({"10.0.0.0/8", "172.16.0.0/12"}), "qvc0",
                               {asio::ip::make_address("10.99.0.1"), 8890});
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->size(), 1u);
  EXPECT_EQ(routes->routes()[0], (IpArgs{"route", "add", "172.16.0.0/12", "dev", "qvc0"}));
  routes->remove();
  auto table = must({"ip", "route", "show"});
  EXPECT_TRUE(has_route(table, "10.0.0.0/8 dev veth0")) << table;
  EXPECT_FALSE(has_route(table, "172.16.0.0/12")) << table;
}

TEST_F(RoutesNs, FullModeCoversEverythingButTheHubAndKeepsTheDefaultRoute) {
  GatewayPeer peer;
  // The two /1 halves are more specific than the default route, so full mode can leave the default
  // untouched.
  auto before = must({"ip", "route", "show", "default"});
  {
    auto routes = install_routes(full(), "qvc0", hub);
    ASSERT_TRUE(routes) << routes.error();
    EXPECT_EQ(routes->size(), 3u);
    EXPECT_EQ(must({"ip", "route", "show", "default"}), before);
    EXPECT_NE(must({"ip", "route", "get", "8.8.8.8"}).find("dev qvc0"), std::string::npos);
    EXPECT_NE(must({"ip", "route", "get", "200.1.2.3"}).find("dev qvc0"), std::string::npos);
    // The /32 pin beats the /1 halves, so the hub itself still leaves through the gateway.
    EXPECT_NE(must({"ip", "route", "get", "198.51.100.4"}).find("via 10.99.0.1 dev veth0"), std::string::npos);
    auto table = must({"ip", "route", "show"});
    EXPECT_TRUE(has_route(table, "0.0.0.0/1 dev qvc0")) << table;
    EXPECT_TRUE(has_route(table, "128.0.0.0/1 dev qvc0")) << table;
  }
  // Once the routes are dropped, traffic follows the peer's default route again.
  EXPECT_NE(must({"ip", "route", "get", "8.8.8.8"}).find("via 10.99.0.1 dev veth0"), std::string::npos);
  EXPECT_FALSE(has_route(must({"ip", "route", "show"}), "198.51.100.4"));
}

TEST_F(RoutesNs, Ipv6HubIsPinnedWithAHostRoute) {
  GatewayPeer peer;
  auto routes = install_routes(full(), "qvc0", {asio::ip::make_address("2001:db8:5::4"), 8890});
  ASSERT_TRUE(routes) << routes.error();
  // The pin comes first and is a /128 host route via the peer's IPv6 gateway.
  EXPECT_EQ(routes->routes()[0],
            (IpArgs{"route", "add", "2001:db8:5::4/128", "via", "2001:db8:99::1", "dev", "veth0"}));
  EXPECT_NE(must({"ip", "-6", "route", "show"}).find("2001:db8:5::4 via 2001:db8:99::1 dev veth0"),
            std::string::npos);
  routes->remove();
  EXPECT_EQ(must({"ip", "-6", "route", "show"}).find("2001:db8:5::4"), std::string::npos);
}

TEST_F(RoutesNs, FailuresLeaveNoRouteBehind) {
  const auto clean = must({"ip", "route", "show"});
  // No route to the hub at all.
  auto none = install_routes(full(), "qvc0", hub);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "cannot determine the route to the hub 198.51.100.4 — refusing to install routes that "
            "could loop the tunnel");
  EXPECT_EQ(must({"ip", "route", "show"}), clean);

  GatewayPeer peer;
  const auto with_peer = must({"ip", "route", "show"});
  // Checks fail before the pin route is added.
  auto not_cidr = install_routes(split({"10.0.0.0/8", "10.0.0.1"}), "qvc0", hub);
  ASSERT_FALSE(not_cidr);
  EXPECT_EQ(not_cidr.error(), "split route '10.0.0.1' must be a CIDR");
  EXPECT_EQ(must({"ip", "route", "show"}), with_peer);

  // ip refuses the third route: the two added before it are taken away again.
  auto refused = install_routes(split({"172.16.0.0/12", "10.0.0.1/99"}), "qvc0", hub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "ip route add 10.0.0.1/99 dev qvc0 failed: Error: any valid prefix is expected rather "
            "than \"10.0.0.1/99\".");
  EXPECT_EQ(must({"ip", "route", "show"}), with_peer);

  // A device that does not exist.
  auto no_dev = install_routes(full(), "qvc9", hub);
  ASSERT_FALSE(no_dev);
  EXPECT_EQ(no_dev.error(), "ip route add 0.0.0.0/1 dev qvc9 failed: Cannot find device \"qvc9\"");
  EXPECT_EQ(must({"ip", "route", "show"}), with_peer);
}
