#pragma once
// The options of `serve`, registered side by side: each side of the hub adds its own.
#include <CLI/CLI.hpp>

#include "labhub/commands.hpp"

namespace qvx::labhub {

inline void add_dashboard_options(CLI::App& serve, DashboardOptions& options) {
  serve.add_option("--api", options.api, "Dashboard HTTPS address ADDR:PORT (port 0: any free port)")
      ->capture_default_str();
}

inline void add_serve_options(CLI::App& serve, ServeOptions& options) {
  add_dashboard_options(serve, options.dashboard);
}

}  // namespace qvx::labhub
