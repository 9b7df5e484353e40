/*
 * Parses CIDR text into address blocks and answers whether an address falls inside any of them.
 * Allowlist::parse converts each string with parse_cidr and fails on the first bad one. allows
 * then tests the blocks in order through Cidr::contains, which unmaps IPv4-mapped IPv6 addresses
 * and compares the leading prefix bits byte by byte.
 */
#include "labhub/allowlist.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qvx::labhub {
namespace {

// Compares the first `bits` bits of two equal-length byte arrays; the loop stops at the array end,
// and a prefix of zero bits matches anything.
template <std::size_t N>
bool prefix_match(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    // Whole bytes are compared while at least 8 bits remain, then a partial mask: with 3 bits
    // left, take is 3 and the mask is 0xFF << 5 truncated to 0xE0.
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// IPv4-mapped IPv6 addresses are the IPv4 addresses they carry.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

bool Cidr::contains(const asio::ip::address& raw) const {
  auto a = unmapped(raw);
  // After unmapping, a v4 address never matches a v6 block and a v6 address never matches a v4
  // block.
  if (a.is_v4() != network.is_v4()) return false;
  if (a.is_v4()) return prefix_match(a.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  return prefix_match(a.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
}

std::expected<Cidr, std::string> parse_cidr(std::string_view text) {
  auto slash = text.find('/');
  std::string host(text.substr(0, slash));
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(fmt::format("invalid CIDR '{}': bad address", text));
  unsigned max = addr.is_v4() ? 32 : 128;
  unsigned prefix = max;
  if (slash != std::string_view::npos) {
    auto bits = text.substr(slash + 1);
    auto [p, err] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || err != std::errc() || p != bits.data() + bits.size() || prefix > max)
      return std::unexpected(fmt::format("invalid CIDR '{}': bad prefix length", text));
  }
  return Cidr{addr, prefix};
}

std::expected<Allowlist, std::string> Allowlist::parse(const std::vector<std::string>& cidrs) {
  Allowlist list;
  for (const auto& c : cidrs) {
    auto block = parse_cidr(c);
    if (!block) return std::unexpected(block.error());
    list.blocks_.push_back(*block);
  }
  return list;
}

bool Allowlist::allows(const asio::ip::address& a) const {
  for (const auto& b : blocks_)
    if (b.contains(a)) return true;
  return false;
}

}  // namespace qvx::labhub
