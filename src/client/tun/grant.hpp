#pragma once
// The hub's TUN grant: the second frame of a granted TUN relay, a JSON object with the client's
// tunnel address, the tunnel prefix, the hub side's address and the interface MTU.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>

namespace qvx::client {

// The grant as the hub sent it; other keys of the object are ignored.
struct RelayGrant {
  std::string ip;
  std::uint8_t prefix = 0;
  std::string gateway;
  std::uint16_t mtu = 0;
  bool operator==(const RelayGrant&) const = default;
};

// The grant after its checks: what the interface is configured with.
struct TunGrant {
  asio::ip::address_v4 ip;
  std::uint8_t prefix = 0;  // 1..32
  asio::ip::address_v4 gateway;
  std::uint16_t mtu = 0;  // 576..9000
};

// Decodes the grant frame. Error: "invalid TUN grant: {reader message}" (a missing key is a
// missing field; a value outside u8/u16 is an invalid value, not a range failure).
std::expected<RelayGrant, std::string> parse_relay_grant(std::string_view frame);

// Checks the addresses and ranges, in this order: "invalid TUN IP '{ip}'", "invalid TUN gateway
// '{gateway}'", "TUN grant out of range".
std::expected<TunGrant, std::string> check_relay_grant(const RelayGrant& grant);

// The interface netmask for a prefix: the top `prefix` bits set (24 gives 255.255.255.0).
asio::ip::address_v4 prefix_netmask(std::uint8_t prefix);

}  // namespace qvx::client
