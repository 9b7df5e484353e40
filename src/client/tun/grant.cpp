/*
 * Turns the hub's TUN grant frame into values for configuring the interface, in two stages.
 * parse_relay_grant decodes the JSON object and walks its members in document order, checking the
 * type of ip, prefix, gateway and mtu as it meets them; only after that walk does it report the
 * first missing key. check_relay_grant then converts both addresses and enforces the interface
 * ranges. prefix_netmask derives the netmask that a prefix configures.
 */
#include "client/tun/grant.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "util/json.hpp"

namespace qvx::client {
namespace {

namespace json = util::json;

// An unsigned integer that must fit `max`; the messages follow the JSON reader's own.
std::expected<std::uint64_t, std::string> as_bounded(const json::Value& v, std::uint64_t max,
                                                     std::string_view type) {
  // Only a number whose text has no '.', 'e' or 'E' counts as an integer, so 3.0 and 1e2 are
  // rejected as the wrong type even though their values are whole.
  const bool integer = v.kind == json::Value::Kind::number &&
                       v.text.find_first_of(".eE") == std::string::npos;
  if (!integer)
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}{}", json::describe(v), type, json::at(v.end)));
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // from_chars must consume the whole text: "-1" fails to parse and gets the invalid value
  // message, as does 256 when max is 0xFF.
  if (ec != std::errc() || p != v.text.data() + v.text.size() || n > max)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}{}", v.text, type,
                                       json::at(v.end)));
  return n;
}

std::optional<asio::ip::address_v4> parse_v4(const std::string& text) {
  // inet_pton takes exactly four dotted decimal parts, each at most 255, without leading zeros.
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  // s_addr is in network byte order; ntohl gives the host-order integer that address_v4 takes.
  return asio::ip::address_v4(ntohl(a.s_addr));
}

}  // namespace

std::expected<RelayGrant, std::string> parse_relay_grant(std::string_view frame) {
  auto fail = [](const std::string& m) { return std::unexpected(fmt::format("invalid TUN grant: {}", m)); };
  auto doc = json::parse(frame);
  if (!doc) return fail(doc.error());
  auto fields = json::Fields::of(*doc, {"ip", "prefix", "gateway", "mtu"});
  if (!fields) return fail(fields.error());

  // Values are checked in document order, as a streaming reader meets them; missing keys after.
  RelayGrant g;
  // The flags follow the order of `names` below: ip, prefix, gateway, mtu.
  std::array<bool, 4> seen{};
  for (const auto& [key, value] : doc->members) {
    // ok starts out as success, and only a failing branch changes it; unknown keys match no branch
    // and are skipped.
    std::expected<void, std::string> ok;
    if (key == "ip") {
      auto s = json::as_string(value);
      if (s) g.ip = *s; else ok = std::unexpected(s.error());
      seen[0] = true;
    } else if (key == "prefix") {
      auto n = as_bounded(value, 0xFF, "u8");
      if (n) g.prefix = static_cast<std::uint8_t>(*n); else ok = std::unexpected(n.error());
      seen[1] = true;
    } else if (key == "gateway") {
      auto s = json::as_string(value);
      if (s) g.gateway = *s; else ok = std::unexpected(s.error());
      seen[2] = true;
    } else if (key == "mtu") {
      auto n = as_bounded(value, 0xFFFF, "u16");
      if (n) g.mtu = static_cast<std::uint16_t>(*n); else ok = std::unexpected(n.error());
      seen[3] = true;
    }
    // The first bad value in document order is reported, ahead of any missing key.
    if (!ok) return fail(ok.error());
  }
  static constexpr std::array<std::string_view, 4> names{"ip", "prefix", "gateway", "mtu"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!seen[i]) return fail(fields->missing(names[i]));
  return g;
}

std::expected<TunGrant, std::string> check_relay_grant(const RelayGrant& grant) {
  auto ip = parse_v4(grant.ip);
  if (!ip) return std::unexpected(fmt::format("invalid TUN IP '{}'", grant.ip));
  auto gateway = parse_v4(grant.gateway);
  if (!gateway) return std::unexpected(fmt::format("invalid TUN gateway '{}'", grant.gateway));
  // A prefix of 0 and an MTU outside 576 to 9000 are rejected; for example, prefix 24 with MTU
  // 1500 passes.
  if (grant.prefix < 1 || grant.prefix > 32 || grant.mtu < 576 || grant.mtu > 9000)
    return std::unexpected("TUN grant out of range");
  return TunGrant{*ip, grant.prefix, *gateway, grant.mtu};
}

asio::ip::address_v4 prefix_netmask(std::uint8_t prefix) {
  // Prefix 0 is handled on its own because shifting a 32-bit value by 32 is undefined.
  if (prefix == 0) return asio::ip::address_v4(0);
  // Any prefix above 32 is clamped to all ones.
  if (prefix >= 32) return asio::ip::address_v4(0xFFFFFFFFu);
  // For prefix 24: 1 << 8 is 256, minus 1 is 0xFF, and inverting gives 0xFFFFFF00, which is
  // 255.255.255.0.
  return asio::ip::address_v4(~((std::uint32_t{1} << (32 - prefix)) - 1));
}

}  // namespace qvx::client
