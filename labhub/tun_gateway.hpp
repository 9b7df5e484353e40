#pragma once
// The lab hub's TUN gateway: tunnel addresses leased from a pool, the grant that tells a client
// its address, and the one thing the gateway answers itself: ICMP echo requests to its address.
#include <asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::labhub {

class TunPool;

// An address taken from the pool; given back when dropped.
class TunLease {
 public:
  TunLease(std::shared_ptr<TunPool> pool, asio::ip::address_v4 ip) : pool_(std::move(pool)), ip_(ip) {}
  ~TunLease();
  TunLease(TunLease&& other) noexcept : pool_(std::move(other.pool_)), ip_(other.ip_) {}
  TunLease(const TunLease&) = delete;
  TunLease& operator=(const TunLease&) = delete;
  TunLease& operator=(TunLease&&) = delete;
  asio::ip::address_v4 ip() const { return ip_; }

 private:
  std::shared_ptr<TunPool> pool_;
  asio::ip::address_v4 ip_;
};

// An IPv4 network (prefix 8 to 30): the gateway is its first host address, clients get the
// following ones, lowest free first; the network and broadcast addresses are never handed out.
class TunPool : public std::enable_shared_from_this<TunPool> {
 public:
  static std::expected<std::shared_ptr<TunPool>, std::string> create(std::string_view cidr, std::uint16_t mtu);

  // A free client address, or nullopt when every one is leased.
  std::optional<TunLease> lease();

  asio::ip::address_v4 gateway() const { return asio::ip::address_v4(first_host_); }
  unsigned prefix() const { return prefix_; }
  std::uint16_t mtu() const { return mtu_; }

 private:
  friend class TunLease;
  TunPool(std::uint32_t first_host, std::uint32_t last_host, unsigned prefix, std::uint16_t mtu)
      : first_host_(first_host), last_host_(last_host), prefix_(prefix), mtu_(mtu) {}
  void give_back(std::uint32_t ip);

  std::uint32_t first_host_, last_host_;
  unsigned prefix_;
  std::uint16_t mtu_;
  std::mutex mutex_;
  std::set<std::uint32_t> leased_;
};

// {"ip":"…","prefix":N,"gateway":"…","mtu":N}
std::string tun_grant_json(asio::ip::address_v4 ip, unsigned prefix, asio::ip::address_v4 gateway,
                           std::uint16_t mtu);

// The echo reply to `packet` when it is a well-formed IPv4 ICMP echo request addressed to
// `gateway`; nullopt for every other packet (which the gateway drops).
std::optional<std::vector<std::uint8_t>> icmp_echo_reply(std::span<const std::uint8_t> packet,
                                                         asio::ip::address_v4 gateway);

}  // namespace qvx::labhub
