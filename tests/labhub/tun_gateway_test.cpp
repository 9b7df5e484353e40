// The lab hub's TUN gateway: address leases, the grant text and the echo replies it makes.
#include <gtest/gtest.h>

#include <functional>

#include "labhub/tun_gateway.hpp"

using namespace qvx::labhub;
using asio::ip::make_address_v4;

namespace {

// Internet checksum: a one's-complement sum of big-endian 16-bit words over [from, to), with an
// odd last byte padded with zero and the carries folded back in. Summing a region whose checksum
// field is filled gives 0, which the reply test uses.
std::uint16_t checksum(const std::vector<std::uint8_t>& d, std::size_t from, std::size_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) sum += (d[i] << 8) | (i + 1 < to ? d[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes v big-endian at d[at] and d[at + 1].
void put16(std::vector<std::uint8_t>& d, std::size_t at, std::uint16_t v) {
  d[at] = static_cast<std::uint8_t>(v >> 8);
  d[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 ICMP echo request from 10.77.0.2 to `dst` with id 0x1234, sequence 7 and an odd-sized
// payload, checksums filled in.
std::vector<std::uint8_t> echo_request(const char* dst = "10.77.0.1") {
  // 41 bytes: a 20-byte IPv4 header, an 8-byte ICMP header and 13 payload bytes, so the ICMP part
  // has odd length 21. 0x45 is version 4 with a 5-word header, byte 8 is the TTL, and protocol 1
  // is ICMP.
  std::vector<std::uint8_t> p(20 + 8 + 13);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 63;
  p[9] = 1;
  auto src = make_address_v4("10.77.0.2").to_bytes(), to = make_address_v4(dst).to_bytes();
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(to.begin(), to.end(), p.begin() + 16);
  // Each checksum is computed while its own field is still zero from the vector's initialization.
  put16(p, 10, checksum(p, 0, 20));
  // Type 8 is echo request. The id is at 24, the sequence at 26, and each payload byte equals its
  // offset.
  p[20] = 8;
  put16(p, 24, 0x1234);
  put16(p, 26, 7);
  for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  put16(p, 22, checksum(p, 20, p.size()));
  return p;
}

}  // namespace

TEST(TunPool, LeasesHostAddressesAfterTheGatewayAndTakesThemBack) {
  auto pool = TunPool::create("10.77.0.0/24", 1400);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->gateway(), make_address_v4("10.77.0.1"));
  EXPECT_EQ((*pool)->prefix(), 24u);
  // Leases start right after the gateway (.1): .2, then .3.
  auto a = (*pool)->lease();
  auto b = (*pool)->lease();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ip(), make_address_v4("10.77.0.2"));
  EXPECT_EQ(b->ip(), make_address_v4("10.77.0.3"));
  // Resetting the handle gives .2 back, and the next lease takes .2 again rather than moving on to
  // .4.
  a.reset();
  auto c = (*pool)->lease();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ip(), make_address_v4("10.77.0.2"));

  // A /30 has one client address; the broadcast address is never leased.
  auto small = TunPool::create("192.168.5.4/30", 576);
  ASSERT_TRUE(small);
  auto only = (*small)->lease();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->ip(), make_address_v4("192.168.5.6"));
  EXPECT_FALSE((*small)->lease());
}

TEST(TunPool, RefusesWhatIsNotAUsableIpv4Network) {
  // Rejected are a missing prefix, IPv6, a /31, a /7, a name and a non-numeric prefix.
  for (const char* bad : {"10.77.0.0", "fd00::/64", "10.0.0.0/31", "10.0.0.0/7", "pool", "10.0.0.0/x"})
    EXPECT_FALSE(TunPool::create(bad, 1400)) << bad;
}

TEST(TunGrant, IsTheCompactJsonTheClientReads) {
  // The keys appear in the order ip, prefix, gateway, mtu, with no whitespace.
  EXPECT_EQ(tun_grant_json(make_address_v4("10.77.0.2"), 24, make_address_v4("10.77.0.1"), 1400),
            R"({"ip":"10.77.0.2","prefix":24,"gateway":"10.77.0.1","mtu":1400})");
}

TEST(IcmpEcho, RepliesToPingsOfTheGateway) {
  auto request = echo_request();
  // The reply keeps the request's length and swaps source and destination. It sets type 0 and
  // copies id, sequence and data unchanged, and both checksums must verify to 0.
  auto reply = icmp_echo_reply(request, make_address_v4("10.77.0.1"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), request.size());
  EXPECT_TRUE(std::equal(reply->begin() + 12, reply->begin() + 16, request.begin() + 16));  // from the gateway
  EXPECT_TRUE(std::equal(reply->begin() + 16, reply->begin() + 20, request.begin() + 12));  // to the client
  EXPECT_EQ((*reply)[20], 0);                                                             // echo reply
  EXPECT_TRUE(std::equal(reply->begin() + 24, reply->end(), request.begin() + 24));     // id, sequence, data
  EXPECT_EQ(checksum(*reply, 0, 20), 0);
  EXPECT_EQ(checksum(*reply, 20, reply->size()), 0);
}

TEST(IcmpEcho, DropsEverythingElse) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // Each case spoils one property of a valid request and recomputes any checksum it touched, so
  // only that property can cause the drop. The fragment case sets the more-fragments flag, and
  // popping a byte leaves less than the header's total length of 41. A 0x44 first byte claims a
  // 16-byte header.
  const Case cases[] = {
      {"to another address", [](auto& p) { p = echo_request("10.77.0.9"); }},
      {"an echo reply", [](auto& p) { p[20] = 0; put16(p, 22, 0); put16(p, 22, checksum(p, 20, p.size())); }},
      {"not ICMP", [](auto& p) { p[9] = 17; put16(p, 10, 0); put16(p, 10, checksum(p, 0, 20)); }},
      {"bad header checksum", [](auto& p) { p[10] ^= 1; }},
      {"bad ICMP checksum", [](auto& p) { p[22] ^= 1; }},
      {"longer than what arrived", [](auto& p) { p.pop_back(); }},
      {"a fragment", [](auto& p) { p[6] = 0x20; put16(p, 10, 0); put16(p, 10, checksum(p, 0, 20)); }},
      {"IPv6", [](auto& p) { p[0] = 0x65; }},
      {"header shorter than 20", [](auto& p) { p[0] = 0x44; }},
      {"too short", [](auto& p) { p.resize(19); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh request, since the spoilers change the packet in place.
    auto packet = echo_request();
    c.spoil(packet);
    EXPECT_FALSE(icmp_echo_reply(packet, make_address_v4("10.77.0.1"))) << c.what;
  }
}
