/*
 * Builds the nftables ruleset that confines outgoing traffic, loads it through the nft program,
 * and deletes it again. install_kill_switch renders the ruleset for an IPv4 hub endpoint and a
 * tunnel name and feeds it to nft on standard input. KillSwitch wraps a successful install in a
 * move-only owner whose single flag records whether the table still has to be deleted.
 */
#include "client/tun/kill_switch.hpp"


#include <ctime>

#include <fmt/format.h>

#include "client/tun/ip_command.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace qvx::client {
std::string kill_switch_ruleset(std::string_view tun, const asio::ip::address_v4& hub,
                                std::uint16_t port) {
  // Doubled braces are literal braces in fmt; the placeholders are filled with the tunnel name,
  // the hub address and the hub port. The sport 68 to dport 67 rule lets DHCP client requests out.
  return fmt::format(
      "table inet quorvex_ks\n"
      "delete table inet quorvex_ks\n"
      "table inet quorvex_ks {{\n"
      "  chain out {{\n"
      "    type filter hook output priority 0; policy drop;\n"
      "    oifname \"lo\" accept\n"
      "    oifname \"{}\" accept\n"
      "    ip daddr {}/32 udp dport {} accept\n"
      "    udp sport 68 udp dport 67 accept\n"
      "  }}\n"
      "}}\n",
      tun, hub.to_string(), port);
}

std::expected<void, std::string> install_kill_switch(const asio::ip::udp::endpoint& hub,
                                                     std::string_view tun) {
  if (!hub.address().is_v4())
    return std::unexpected("kill-switch v1 supports an IPv4 hub address only");
  const auto ruleset = kill_switch_ruleset(tun, hub.address().to_v4(), hub.port());
  // run_process writes the whole text (retrying partial and interrupted writes), closes the pipe
  // so nft sees the end of its input, and collects standard error while waiting.
  auto r = util::run_process({"nft", "-f", "-"}, ruleset);
  if (!r)
    return std::unexpected(
        fmt::format("kill-switch needs nftables: {}", start_failure_reason("nft", r.error())));
  if (r->status != 0)
    return std::unexpected(
        fmt::format("kill-switch rejected: {}", std::string(util::trim(util::utf8_lossy(r->err)))));
  return {};
}

void remove_kill_switch(bool installed) {
  if (!installed) return;
  (void)util::run_process({"nft", "delete", "table", "inet", "quorvex_ks"});
}

KillSwitch& KillSwitch::operator=(KillSwitch&& o) noexcept {
  if (this != &o) {
    // The table this object already holds is released before it takes over the other object's
    // flag.
    remove();
    installed_ = std::exchange(o.installed_, false);
  }
  return *this;
}

std::expected<KillSwitch, std::string> KillSwitch::install(const asio::ip::udp::endpoint& hub,
                                                           std::string_view tun) {
  auto r = install_kill_switch(hub, tun);
  if (!r) return std::unexpected(r.error());
  KillSwitch ks;
  // The flag is set only after nft has accepted the ruleset.
  ks.installed_ = true;
  return ks;
}

void KillSwitch::remove() {
  remove_kill_switch(installed_);
  // The flag is cleared so that the destructor does not run nft a second time.
  installed_ = false;
}

}  // namespace qvx::client
