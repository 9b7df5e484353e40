#pragma once
// The relay's destination allowlist: IPv4 and IPv6 CIDR blocks.
#include <asio/ip/address.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::labhub {

struct Cidr {
  asio::ip::address network;
  unsigned prefix = 0;
  bool contains(const asio::ip::address& a) const;
};

// "10.0.0.0/8", "::1/128"; a bare address means a single host.
std::expected<Cidr, std::string> parse_cidr(std::string_view text);

class Allowlist {
 public:
  static std::expected<Allowlist, std::string> parse(const std::vector<std::string>& cidrs);
  bool allows(const asio::ip::address& a) const;

 private:
  std::vector<Cidr> blocks_;
};

}  // namespace qvx::labhub
