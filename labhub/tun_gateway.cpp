/*
 * Leases client tunnel addresses from an IPv4 pool and builds the grant and the one packet the
 * gateway answers itself. TunPool::create turns a CIDR into a host range whose first address is
 * the gateway. lease() scans upward from the next address under the mutex. Each TunLease holds a
 * shared_ptr to its pool and hands its address back through give_back when destroyed.
 * icmp_echo_reply checks an echo request sent to the gateway and rewrites a copy of it into the
 * reply.
 */
#include "labhub/tun_gateway.hpp"

#include <fmt/format.h>

#include "labhub/allowlist.hpp"

namespace qvx::labhub {
namespace {

// Reads a big-endian (network order) 16-bit value at byte offset `at`; the caller keeps at + 1 in
// range.
std::uint16_t load16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

void store16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// The Internet checksum (ones' complement of the ones' complement sum of 16-bit words).
std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += load16(data, i);
  // An odd trailing byte counts as the high byte of a word padded with zero.
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Carries are folded back into the low 16 bits before this line, e.g. a sum of 0x12345 becomes
  // 0x2345 + 0x1 = 0x2346. Over data that already holds a correct checksum field the result is 0,
  // which is how the callers check validity.
  return static_cast<std::uint16_t>(~sum);
}

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

}  // namespace

// A moved-from lease has a null pool_ and gives nothing back, so each address returns to the pool
// once.
TunLease::~TunLease() {
  if (pool_) pool_->give_back(ip_.to_uint());
}

std::expected<std::shared_ptr<TunPool>, std::string> TunPool::create(std::string_view cidr, std::uint16_t mtu) {
  auto parsed = parse_cidr(cidr);
  // An address written without '/' is refused as well.
  if (!parsed || !parsed->network.is_v4() || cidr.find('/') == std::string_view::npos)
    return std::unexpected(fmt::format("--tun-pool {}: expected an IPv4 network such as 10.77.0.0/24", cidr));
  if (parsed->prefix < 8 || parsed->prefix > 30)
    return std::unexpected(fmt::format("--tun-pool {}: the prefix must be 8 to 30", cidr));
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - parsed->prefix);
  const std::uint32_t network = parsed->network.to_v4().to_uint() & mask;
  const std::uint32_t broadcast = network | ~mask;
  // Built with new because the constructor is private; ownership by shared_ptr is what lease()
  // needs for shared_from_this.
  return std::shared_ptr<TunPool>(new TunPool(network + 1, broadcast - 1, parsed->prefix, mtu));
}

std::optional<TunLease> TunPool::lease() {
  std::lock_guard lock(mutex_);
  // Starts one past the gateway. insert().second is false for an address already leased, so the
  // lowest free address wins. A /30 leaves a single client address.
  for (std::uint32_t ip = first_host_ + 1; ip <= last_host_; ++ip) {
    if (leased_.insert(ip).second) return TunLease(shared_from_this(), asio::ip::address_v4(ip));
  }
  return std::nullopt;
}

void TunPool::give_back(std::uint32_t ip) {
  std::lock_guard lock(mutex_);
  leased_.erase(ip);
}

std::string tun_grant_json(asio::ip::address_v4 ip, unsigned prefix, asio::ip::address_v4 gateway,
                           std::uint16_t mtu) {
  return fmt::format(R"({{"ip":"{}","prefix":{},"gateway":"{}","mtu":{}}})", ip.to_string(), prefix,
                     gateway.to_string(), mtu);
}

std::optional<std::vector<std::uint8_t>> icmp_echo_reply(std::span<const std::uint8_t> packet,
                                                         asio::ip::address_v4 gateway) {
  // The version nibble must be 4; the header length is the IHL nibble times 4 bytes, and must be
  // at least 20.
  if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
  const std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
  const std::size_t total = load16(packet, 2);
  // The packet must have room for the 8-byte ICMP echo header. Bytes beyond the IP total length
  // are ignored and left out of the reply.
  if (header < 20 || total < header + 8 || total > packet.size()) return std::nullopt;
  // The mask 0x3fff covers the more-fragments flag and the fragment offset, so only unfragmented
  // datagrams pass; the don't-fragment bit is allowed.
  if (packet[9] != kProtoIcmp || (load16(packet, 6) & 0x3fff) != 0) return std::nullopt;  // fragments too
  const auto ip_header = packet.first(header);
  if (internet_checksum(ip_header) != 0) return std::nullopt;
  const auto icmp = packet.subspan(header, total - header);
  if (icmp[0] != kEchoRequest || icmp[1] != 0 || internet_checksum(icmp) != 0) return std::nullopt;
  const auto to = gateway.to_bytes();
  // Bytes 16 to 19 of the IPv4 header are the destination address.
  if (!std::equal(to.begin(), to.end(), packet.begin() + 16)) return std::nullopt;

  std::vector<std::uint8_t> reply(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(total));
  std::span<std::uint8_t> out(reply);
  // Swaps the source (bytes 12 to 15) and the destination (bytes 16 to 19), so the reply goes from
  // the gateway back to the sender.
  std::swap_ranges(out.begin() + 12, out.begin() + 16, out.begin() + 16);
  out[8] = 64;  // a fresh TTL
  // The checksum field is zeroed before each checksum is computed over the IP header or the ICMP
  // message.
  store16(out, 10, 0);
  store16(out, 10, internet_checksum(out.first(header)));
  auto body = out.subspan(header);
  body[0] = kEchoReply;
  store16(body, 2, 0);
  store16(body, 2, internet_checksum(body));
  return reply;
}

}  // namespace qvx::labhub
