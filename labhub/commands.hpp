#pragma once
// The lab hub's commands. Each returns the exit status; failures have printed one line.
#include <cstdint>
#include <optional>
#include <string>

#include "labhub/dashboard.hpp"
#include "labhub/hub_dir.hpp"
#include "labhub/relay_server.hpp"

namespace qvx::labhub {

int init_command(const HubDir& dir, const InitOptions& options);

struct TokenOptions {
  std::string api;                      // hub_api written into the token
  std::string mesh;                     // hub_mesh, HOST:PORT
  std::uint64_t ttl = 3600;             // seconds until exp
  std::optional<std::string> tenant;
  std::optional<std::string> bind_csr;  // CSR file whose SPKI the token is bound to
};
int token_command(const HubDir& dir, const TokenOptions& options);

int sign_command(const HubDir& dir, const std::string& csr_path, const std::string& out_path);

// Everything `serve` runs. Each side owns its options and registers them on the command line
// itself (see serve.cpp); the relay side joins here beside the dashboard.
struct ServeOptions {
  DashboardOptions dashboard;
  RelayOptions relay;
};
int serve_command(const HubDir& dir, const ServeOptions& options);

}  // namespace qvx::labhub
