#include "client/tun/kill_switch.hpp"

#include <pthread.h>
#include <signal.h>

#include <ctime>

#include <fmt/format.h>

#include "client/tun/ip_command.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace qvx::client {
namespace {

// An nft that exits before reading all of its input makes our write fail with EPIPE, and the
// SIGPIPE that comes with it would end the whole client. The signal is directed at the writing
// thread, so blocking it here for the duration, and taking back one that arrived meanwhile,
// keeps it away from the process without touching other threads.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool was_pending_ = false;
};

}  // namespace

std::string kill_switch_ruleset(std::string_view tun, const asio::ip::address_v4& hub,
                                std::uint16_t port) {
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
  SigpipeBlocked quiet_pipe;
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
  ks.installed_ = true;
  return ks;
}

void KillSwitch::remove() {
  remove_kill_switch(installed_);
  installed_ = false;
}

}  // namespace qvx::client
