#pragma once
// The kill switch: one nftables table whose output chain drops every locally generated packet
// except loopback, the tunnel interface, the QUIC traffic to the hub and DHCP, so nothing leaves
// the host in the clear while the tunnel is up or after it breaks.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

namespace qvx::client {

// The whole ruleset, every line ending in a newline. Its first two lines declare and delete the
// table so the third defines it afresh whether or not an earlier one was left behind; `nft -f`
// applies the text as one transaction.
std::string kill_switch_ruleset(std::string_view tun, const asio::ip::address_v4& hub,
                                std::uint16_t port);

// Loads the ruleset with `nft -f -` (text on standard input, no shell). Errors: "kill-switch v1
// supports an IPv4 hub address only" (nothing run), "kill-switch needs nftables: {reason}",
// "kill-switch rejected: {stderr}".
std::expected<void, std::string> install_kill_switch(const asio::ip::udp::endpoint& hub,
                                                     std::string_view tun);

// Deletes the table with `nft delete table inet quorvex_ks` when `installed`; ignores every
// outcome and runs nothing when not installed.
void remove_kill_switch(bool installed);

// Owns an installed kill switch: removes it when dropped, so it goes away on every exit path;
// remove() does it earlier and only once.
class KillSwitch {
 public:
  KillSwitch() = default;
  KillSwitch(KillSwitch&& o) noexcept : installed_(std::exchange(o.installed_, false)) {}
  KillSwitch& operator=(KillSwitch&& o) noexcept;
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;
  ~KillSwitch() { remove(); }

  static std::expected<KillSwitch, std::string> install(const asio::ip::udp::endpoint& hub,
                                                        std::string_view tun);
  bool installed() const { return installed_; }
  void remove();

 private:
  bool installed_ = false;
};

}  // namespace qvx::client
