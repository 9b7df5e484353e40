/*
 * Tests parsing and checking of the relay's TUN grant, a JSON object with ip, prefix, gateway and
 * mtu, along with the netmask helper and the line printed when the tunnel comes up.
 * parse_relay_grant reads the JSON into a RelayGrant of raw strings and integers and reports
 * reader errors with their position. check_relay_grant then parses the two addresses and
 * range-checks prefix and mtu, producing a TunGrant. The judge helper chains both steps, so each
 * case table compares a single error string per input.
 */
#include <gtest/gtest.h>

#include "client/tun/grant.hpp"
#include "client/tun/session.hpp"

using namespace qvx::client;

namespace {

// Pastes each argument in verbatim, so callers add the quotes around strings and can pass
// malformed numbers or values of the wrong type.
std::string grant_json(std::string_view ip, std::string_view prefix, std::string_view gateway,
                       std::string_view mtu) {
  return "{\"ip\":" + std::string(ip) + ",\"prefix\":" + std::string(prefix) +
         ",\"gateway\":" + std::string(gateway) + ",\"mtu\":" + std::string(mtu) + "}";
}

// Parse and check, as the session does: the first error, or "" when the grant is accepted.
std::string judge(std::string_view frame) {
  // A parse error returns here, so check errors appear only for frames that parse.
  auto g = parse_relay_grant(frame);
  if (!g) return g.error();
  auto c = check_relay_grant(*g);
  return c ? "" : c.error();
}

}  // namespace

TEST(TunGrant, AcceptsAValidGrantAndIgnoresOtherKeys) {
  // Unknown keys, even ones holding nested arrays and objects, are skipped by the reader.
  auto g = parse_relay_grant(
      R"({"lease":3600,"ip":"10.77.0.2","prefix":24,"gateway":"10.77.0.1","mtu":1400,"x":[1,{}]})");
  ASSERT_TRUE(g) << g.error();
  // RelayGrant keeps the addresses as text; only the check turns them into address objects.
  EXPECT_EQ(*g, (RelayGrant{"10.77.0.2", 24, "10.77.0.1", 1400}));
  auto c = check_relay_grant(*g);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->ip.to_string(), "10.77.0.2");
  EXPECT_EQ(c->gateway.to_string(), "10.77.0.1");
  EXPECT_EQ(c->prefix, 24);
  EXPECT_EQ(c->mtu, 1400);
}

// The accepted ranges are prefix 1..32 and mtu 576..9000, both inclusive. Each bound is tried
// along with its neighbour just outside, e.g. 575 and 9001 fail.
TEST(TunGrant, RangeChecksIncludeBothBounds) {
  struct Case {
    const char* prefix;
    const char* mtu;
    bool ok;
  } cases[] = {
      {"32", "576", true}, {"1", "9000", true},  {"24", "1400", true},
      {"0", "1400", false}, {"33", "1400", false}, {"24", "575", false}, {"24", "9001", false},
      {"0", "0", false},
  };
  for (const auto& c : cases) {
    auto verdict = judge(grant_json("\"10.77.0.2\"", c.prefix, "\"10.77.0.1\"", c.mtu));
    EXPECT_EQ(verdict, c.ok ? "" : "TUN grant out of range") << c.prefix << " " << c.mtu;
  }
}

// Reader errors carry a line and column, while address errors quote the offending text. A strict
// dotted quad is required: an octet above 255, a leading zero, three parts, a leading space or
// IPv6 are all refused.
TEST(TunGrant, ReaderErrorsAddressErrorsAndTheirOrder) {
  struct Case {
    std::string frame;
    std::string error;
  } cases[] = {
      // Outside the field's integer type: a reader error, not a range failure.
      {grant_json("\"10.77.0.2\"", "300", "\"10.77.0.1\"", "1400"),
       "invalid TUN grant: invalid value: integer `300`, expected u8 at line 1 column 30"},
      {grant_json("\"10.77.0.2\"", "24", "\"10.77.0.1\"", "70000"),
       "invalid TUN grant: invalid value: integer `70000`, expected u16 at line 1 column 63"},
      {grant_json("\"10.77.0.2\"", "-1", "\"10.77.0.1\"", "1400"),
       "invalid TUN grant: invalid value: integer `-1`, expected u8 at line 1 column 29"},
      {grant_json("\"10.77.0.2\"", "24.0", "\"10.77.0.1\"", "1400"),
       "invalid TUN grant: invalid type: floating point `24.0`, expected u8 at line 1 column 31"},
      {grant_json("10", "24", "\"10.77.0.1\"", "1400"),
       "invalid TUN grant: invalid type: integer `10`, expected a string at line 1 column 8"},
      {R"({"ip":"10.77.0.2","prefix":24,"mtu":1400})",
       "invalid TUN grant: missing field `gateway` at line 1 column 41"},
      {R"({"mtu":1400})", "invalid TUN grant: missing field `ip` at line 1 column 12"},
      {R"({"ip":"10.77.0.2","ip":"10.77.0.3","prefix":24,"gateway":"10.77.0.1","mtu":1400})",
       "invalid TUN grant: duplicate field `ip` at line 1 column 34"},
      {"[1]", "invalid TUN grant: invalid type: sequence, expected a map at line 1 column 3"},
      {"", "invalid TUN grant: EOF while parsing a value at line 1 column 0"},
      // A type error met before a missing key is the one reported.
      {R"({"mtu":"big"})",
       "invalid TUN grant: invalid type: string \"big\", expected u16 at line 1 column 12"},
      // Address checks come before the range check, ip before gateway.
      {grant_json("\"2001:db8::2\"", "0", "\"10.77.0.1\"", "1400"), "invalid TUN IP '2001:db8::2'"},
      {grant_json("\"10.77.0.256\"", "24", "\"x\"", "1400"), "invalid TUN IP '10.77.0.256'"},
      {grant_json("\"10.77.0.02\"", "24", "\"10.77.0.1\"", "1400"), "invalid TUN IP '10.77.0.02'"},
      {grant_json("\"10.77.0\"", "24", "\"10.77.0.1\"", "1400"), "invalid TUN IP '10.77.0'"},
      {grant_json("\" 10.77.0.2\"", "24", "\"10.77.0.1\"", "1400"), "invalid TUN IP ' 10.77.0.2'"},
      {grant_json("\"10.77.0.2\"", "0", "\"gw\"", "1400"), "invalid TUN gateway 'gw'"},
  };
  // Whole messages are compared, so any change in wording, position or check order breaks a case.
  for (const auto& c : cases) EXPECT_EQ(judge(c.frame), c.error) << c.frame;
}

// The mask has the top prefix bits set; e.g. 17 gives 16 ones and then one more bit,
// 255.255.128.0.
TEST(TunGrant, NetmaskHasTheTopPrefixBitsSet) {
  EXPECT_EQ(prefix_netmask(24).to_string(), "255.255.255.0");
  EXPECT_EQ(prefix_netmask(1).to_string(), "128.0.0.0");
  EXPECT_EQ(prefix_netmask(17).to_string(), "255.255.128.0");
  EXPECT_EQ(prefix_netmask(31).to_string(), "255.255.255.254");
  EXPECT_EQ(prefix_netmask(32).to_string(), "255.255.255.255");
}

// "route" is plural for every count but 1, including 0, and the kill-switch flag prints as on or
// off.
TEST(TunUpLine, CountsRoutesAndShowsTheSwitch) {
  TunGrant g{asio::ip::make_address_v4("10.77.0.2"), 24, asio::ip::make_address_v4("10.77.0.1"), 1400};
  EXPECT_EQ(tun_up_line(g, TunRouting::full, 3, true),
            "[Client] TUN up: 10.77.0.2/24 via 10.77.0.1 (mode full, 3 routes, kill-switch on)\n");
  EXPECT_EQ(tun_up_line(g, TunRouting::split, 1, false),
            "[Client] TUN up: 10.77.0.2/24 via 10.77.0.1 (mode split, 1 route, kill-switch off)\n");
  EXPECT_EQ(tun_up_line(g, TunRouting::split, 0, false),
            "[Client] TUN up: 10.77.0.2/24 via 10.77.0.1 (mode split, 0 routes, kill-switch off)\n");
}
