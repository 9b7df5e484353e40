#include <signal.h>

#include <fmt/format.h>
#include <thread>

#include "labhub/commands.hpp"
#include "util/console.hpp"

namespace qvx::labhub {

// Runs every side of the hub on its own thread until SIGINT or SIGTERM. The signals are blocked
// before any thread starts, so only the sigwait below ever sees them.
int serve_command(const HubDir& dir, const ServeOptions& options) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto dashboard = Dashboard::bind(dir, options.dashboard);
  if (!dashboard) {
    util::print_err(fmt::format("serve failed: dashboard: {}\n", dashboard.error()));
    return 1;
  }
  util::print_out(fmt::format("[labhub] dashboard {}\n", (*dashboard)->url()));
  RelayHandle relay;
  if (!options.relay.address.empty()) {
    auto started = start_relay(dir, options.relay);
    if (!started) {
      util::print_err(fmt::format("serve failed: relay: {}\n", started.error()));
      return 1;
    }
    relay = std::move(*started);
  }

  bool dashboard_ok = true;
  std::thread dashboard_thread([&] {
    dashboard_ok = (*dashboard)->run();
    // A dashboard that dies takes the hub down rather than leaving a half-running hub.
    if (!dashboard_ok) ::kill(::getpid(), SIGTERM);
  });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  relay.reset();
  (*dashboard)->stop();
  dashboard_thread.join();
  if (!dashboard_ok) {
    util::print_err("serve failed: the dashboard stopped\n");
    return 1;
  }
  return 0;
}

}  // namespace qvx::labhub
