// quorvex-labhub: a small hub for a lab or a test bench — mesh CA, enrollment tokens, the
// dashboard's enroll API.
#include <signal.h>

#include <CLI/CLI.hpp>

#include "labhub/commands.hpp"
#include "labhub/serve_options.hpp"

// Ignoring SIGPIPE makes a write to a closed peer return an error instead of ending the process.
// All four subcommands write their --dir into one shared string; since exactly one subcommand is
// required, only one of them ever sets it.
int main(int argc, char** argv) {
  using namespace qvx::labhub;
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"quorvex lab hub: mesh CA, enrollment tokens, dashboard enroll API", "quorvex-labhub"};
  // Exactly one subcommand must be given; giving none or two is a parse error.
  app.require_subcommand(1);
  std::string dir;

  InitOptions init;
  auto* init_cmd = app.add_subcommand("init", "Create the mesh CA, relay and dashboard certificates");
  init_cmd->add_option("--dir", dir, "Hub directory")->required();
  // capture_default_str shows the InitOptions defaults in the help text.
  init_cmd->add_option("--name", init.name, "DNS name of the relay and dashboard")->capture_default_str();
  init_cmd->add_option("--ip", init.ip, "IP address of the relay and dashboard")->capture_default_str();

  TokenOptions token;
  auto* token_cmd = app.add_subcommand("token", "Mint a single-use enrollment token and print it");
  token_cmd->add_option("--dir", dir, "Hub directory")->required();
  token_cmd->add_option("--api", token.api, "Dashboard API base URL written into the token")->required();
  token_cmd->add_option("--mesh", token.mesh, "Hub mesh address HOST:PORT")->required();
  token_cmd->add_option("--ttl", token.ttl, "Seconds until the token expires")->capture_default_str();
  token_cmd->add_option("--tenant", token.tenant, "Tenant label");
  token_cmd->add_option("--bind-csr", token.bind_csr, "Bind the token to this CSR's public key");

  std::string csr_path, out_path;
  auto* sign_cmd = app.add_subcommand("sign", "Sign a node CSR with the mesh CA");
  sign_cmd->add_option("--dir", dir, "Hub directory")->required();
  sign_cmd->add_option("--csr", csr_path, "CSR file (PEM)")->required();
  sign_cmd->add_option("--out", out_path, "Certificate file to write (PEM)")->required();

  ServeOptions serve;
  auto* serve_cmd = app.add_subcommand("serve", "Run the hub");
  serve_cmd->add_option("--dir", dir, "Hub directory")->required();
  // The dashboard and relay options are registered by add_serve_options straight into the
  // ServeOptions fields.
  add_serve_options(*serve_cmd, serve);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error message; a help request maps to status 0 and any other
    // parse error to status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  HubDir hub{dir};
  if (*init_cmd) return init_command(hub, init);
  if (*token_cmd) return token_command(hub, token);
  if (*sign_cmd) return sign_command(hub, csr_path, out_path);
  // With exactly one subcommand required and the other three checked above, only serve remains.
  return serve_command(hub, serve);
}
