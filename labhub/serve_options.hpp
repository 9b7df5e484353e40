/*
 * Adds the serve command's options to one CLI11 app, each bound straight into a field of
 * ServeOptions, so parsing fills the structures that serve_command reads. add_serve_options
 * composes the dashboard and relay groups.
 */
#pragma once
// The options of `serve`, registered side by side: each side of the hub adds its own.
#include <CLI/CLI.hpp>

#include "labhub/commands.hpp"

namespace qvx::labhub {

inline void add_dashboard_options(CLI::App& serve, DashboardOptions& options) {
  serve.add_option("--api", options.api, "Dashboard HTTPS address ADDR:PORT (port 0: any free port)")
      ->capture_default_str();
}

inline void add_relay_options(CLI::App& serve, RelayOptions& options) {
  serve.add_option("--relay", options.address, "QUIC relay address ADDR:PORT (port 0: any free port)")
      ->capture_default_str();
  // Repeated flags append to the vector; with none given, no destination is allowed.
  serve.add_option("--allow", options.allow, "Destination CIDR the relay may reach (repeatable)");
  // Limited to 0–255 so the value fits the single status byte it is cast to.
  serve.add_option("--refuse-with", options.refuse_with, "Answer every relay request with this status (test bench)")
      ->check(CLI::Range(0, 255));
  serve.add_option("--close-after-ms", options.close_after_ms,
                   "Close each client connection this long after it came up (test bench)");
  serve.add_flag("--silent", options.silent, "Hold the relay port but never answer (test bench)");
  serve.add_flag("--fresh-relay-cert", options.fresh_relay_cert,
                 "Present a newly issued relay certificate (test bench: a changed hub identity)");
  serve.add_option("--tun-pool", options.tun_pool, "Grant TUN clients addresses from this IPv4 CIDR (gateway: its first address)");
  // capture_default_str shows the default 1400 in help; the check keeps the MTU between 576 and
  // 9000.
  serve.add_option("--tun-mtu", options.tun_mtu, "MTU given to TUN clients")->check(CLI::Range(576, 9000))->capture_default_str();
}

inline void add_serve_options(CLI::App& serve, ServeOptions& options) {
  add_dashboard_options(serve, options.dashboard);
  add_relay_options(serve, options.relay);
}

}  // namespace qvx::labhub
