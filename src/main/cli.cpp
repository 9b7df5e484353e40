/*
 * Builds the CLI11 command tree and parses argv into one Command value, handling help, version and
 * usage errors itself by returning an exit status. The parser writes straight into the fields of a
 * Tree that lives for the whole call. After parsing, the chosen subcommand handle is compared with
 * the stored handles to pick which struct to copy out. Checks that follow a successful parse, a
 * missing subcommand or an option given more than once, exit with status 2.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "util/console.hpp"

namespace qvx::cli {
namespace {

constexpr const char* kAbout =
    "QUORVEX kestrane client — attest, enroll, tunnel (SOCKS5/TUN over QUIC+ML-KEM-768)";
constexpr const char* kVersion = "quorvex-client 1.2.0";
constexpr const char* kDirHelp = "Client state directory (default ~/.quorvex)";

// Everything the parser fills in, plus the subcommand handles to tell which one was chosen.
struct Tree {
  CLI::App app{kAbout, "quorvex-client"};
  Csr csr;
  Enroll enroll;
  Run run;
  Status status;
  Fingerprint fingerprint;
  std::string service_dir;  // accepted by the service commands, never used on Linux
  std::vector<std::string> help_topic, service_help_topic;
  // Handles returned by add_subcommand and owned by `app`; they are compared by address after
  // parsing to learn which subcommand was chosen.
  CLI::App *csr_cmd, *enroll_cmd, *run_cmd, *status_cmd, *fingerprint_cmd, *service_cmd;
  CLI::App *help_cmd, *service_help_cmd;
  std::vector<CLI::App*> service_cmds;

  Tree() {
    app.set_version_flag("-V,--version", kVersion);
    app.set_help_flag("-h,--help", "Print help");
    app.get_formatter()->column_width(40);

    csr_cmd = app.add_subcommand("csr", "Generate (or show) the client identity + CSR for a key-bound token");
    add_dir(csr_cmd, csr.dir, kDirHelp);

    enroll_cmd = app.add_subcommand("enroll", "Redeem a key-bound mesh enrollment token and install the client cert");
    enroll_cmd->add_option("token", enroll.token, "Enrollment token (inline or path to a file)")
        ->required()->type_name("<TOKEN>");
    add_text(enroll_cmd, "--hub-api", enroll.hub_api, "<HUB_API>", "Override the dashboard API base URL from the token");
    enroll_cmd->add_flag("--insecure-tls", enroll.insecure_tls,
                         "Accept a self-signed hub dashboard cert (CA fingerprint pin still applies)");
    enroll_cmd->add_flag("--force", enroll.force, "Re-enroll even if a certificate already exists");
    add_dir(enroll_cmd, enroll.dir, kDirHelp);

    run_cmd = app.add_subcommand("run", "Run the silent client service (systemd --user handles this in prod)");
    add_dir(run_cmd, run.dir, "");
    add_text(run_cmd, "--hub", run.hub, "<HUB>", "Override the hub relay endpoint (ip:port)");
    add_text(run_cmd, "--socks", run.socks, "<SOCKS>", "SOCKS5 listen address (loopback only)");
    add_text(run_cmd, "--server-name", run.server_name, "<SERVER_NAME>",
             "TLS server name presented to the hub (mesh certs carry a localhost SAN)");
    add_text(run_cmd, "--tun", run.tun, "<TUN>", "Transparent TUN routing (Linux, root): off|split|full")
        ->check(CLI::IsMember({"off", "split", "full"}));
    run_cmd->add_option("--route", run.route, "CIDR routed through the TUN in split mode (repeatable)")
        ->type_name("<ROUTE>")->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    run_cmd->add_flag("--kill-switch", run.kill_switch, "Install an nftables kill-switch while the TUN is up");
    run_cmd->add_flag("--tray", run.tray, "Show the two-state tray indicator (Windows, interactive session)");
    run_cmd->add_option("--tray-smoke-ms", run.tray_smoke_ms, "Tray smoke test: exit after N ms (CI)")
        ->type_name("<TRAY_SMOKE_MS>")->group("");  // accepted, not listed

    status_cmd = app.add_subcommand("status", "Show tunnel state from the status file");
    add_dir(status_cmd, status.dir, "");
    status_cmd->add_flag("--json", status.json);

    fingerprint_cmd = app.add_subcommand("fingerprint", "Show the local identity (VID) and certificate fingerprint");
    add_dir(fingerprint_cmd, fingerprint.dir, "");

    service_cmd = app.add_subcommand("service", "Manage the Windows service (Windows only)");
    auto* install = service_cmd->add_subcommand("install", "Register the auto-start service (elevated shell required)");
    install->add_option("--dir", service_dir, "Client state directory (default %ProgramData%\\quorvex\\client)")
        ->type_name("<DIR>");
    service_cmds.push_back(install);
    service_cmds.push_back(
        service_cmd->add_subcommand("uninstall", "Stop and remove the service (elevated shell required)"));
    auto* srun = service_cmd->add_subcommand("run", "Entry point used by the service control manager");
    srun->add_option("--dir", service_dir, "Client state directory (passed by install)")->type_name("<DIR>");
    service_cmds.push_back(srun);
    service_help_cmd = service_cmd->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    service_help_cmd->add_option("command", service_help_topic)->type_name("[COMMAND]");

    help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_cmd->add_option("command", help_topic)->type_name("[COMMAND]...");

    // Zero or one subcommand: an empty command line still parses, and is turned into help on
    // standard error with status 2 after the parse.
    app.require_subcommand(0, 1);
    service_cmd->require_subcommand(0, 1);
  }

  void add_dir(CLI::App* cmd, std::optional<std::string>& field, const char* help) {
    add_text(cmd, "--dir", field, "<DIR>", help);
  }

  CLI::Option* add_text(CLI::App* cmd, const char* name, std::optional<std::string>& field,
                        const char* value_name, const char* help) {
    // The callback runs only when the option appears, so an absent option leaves the optional
    // empty; it captures a reference to a member of this Tree, which must outlive the parse.
    return cmd->add_option_function<std::string>(name, [&field](const std::string& v) { field = v; }, help)
        ->type_name(value_name);
  }

  // Every option but --route takes one value once; flags may not be repeated either.
  std::optional<std::string> repeated_option(const CLI::App* cmd) const {
    for (const CLI::Option* opt : cmd->get_options()) {
      // Returns the name of the first option counted more than once; --route is skipped because
      // TakeAll makes its repeats legitimate.
      if (opt->get_name() == "--route") continue;
      if (opt->count() > 1) return opt->get_name();
    }
    return std::nullopt;
  }

  // "help", "help run", "help service install": the named command's help on standard output.
  int print_help_for(CLI::App* root, const std::vector<std::string>& topic) {
    CLI::App* target = root;
    for (const auto& name : topic) {
      CLI::App* next = nullptr;
      // Without a break the last subcommand of that name wins, but names are unique at each level,
      // so it is the only match. For "help service install" the walk goes app, then service, then
      // install.
      for (CLI::App* sub : target->get_subcommands({})) if (sub->get_name() == name) next = sub;
      if (!next) {
        util::print_err(fmt::format("error: unrecognized subcommand '{}'\n", name));
        return 2;
      }
      target = next;
    }
    util::print_out(target->help());
    return 0;
  }
};

}  // namespace

ParseOutcome parse_command_line(int argc, char** argv) {
  Tree t;
  // CallForHelp and CallForVersion derive from ParseError in CLI11, so they must be caught before
  // the generic handler, or help would exit 2 as an error.
  try {
    t.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* shown = &t.app;
    // Follows the chain of parsed subcommands to the deepest, so "service install --help" prints
    // the help of install, not the top-level help.
    for (CLI::App* sub = &t.app; sub;) {
      shown = sub;
      auto chosen = sub->get_subcommands();
      sub = chosen.empty() ? nullptr : chosen.front();
    }
    util::print_out(shown->help());
    return 0;
  } catch (const CLI::CallForVersion& e) {
    util::print_out(fmt::format("{}\n", e.what()));
    return 0;
  } catch (const CLI::ParseError& e) {
    util::print_err(fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what()));
    return 2;
  }

  auto chosen = t.app.get_subcommands();
  if (chosen.empty()) {
    util::print_err(t.app.help());
    return 2;
  }
  CLI::App* cmd = chosen.front();
  CLI::App* leaf = cmd;
  // service only groups its subcommands; without install, uninstall, run or help under it, the
  // service help goes to standard error with status 2.
  if (cmd == t.service_cmd) {
    auto sub = cmd->get_subcommands();
    if (sub.empty()) {
      util::print_err(cmd->help());
      return 2;
    }
    leaf = sub.front();
    // Help requests return before the repeated-option check, which only applies to commands that
    // will run.
    if (leaf == t.service_help_cmd) return t.print_help_for(t.service_cmd, t.service_help_topic);
  }
  if (cmd == t.help_cmd) return t.print_help_for(&t.app, t.help_topic);
  // Checked on the leaf, so for service commands the options of install or run are counted, not
  // those of service itself.
  if (auto name = t.repeated_option(leaf)) {
    util::print_err(fmt::format("error: the argument '{}' cannot be used multiple times\n\n"
                                "For more information, try '--help'.\n", *name));
    return 2;
  }

  // The structs are copied out of the Tree, which is destroyed on return.
  if (cmd == t.csr_cmd) return Command{t.csr};
  if (cmd == t.enroll_cmd) return Command{t.enroll};
  if (cmd == t.run_cmd) return Command{t.run};
  if (cmd == t.status_cmd) return Command{t.status};
  if (cmd == t.fingerprint_cmd) return Command{t.fingerprint};
  // The only remaining choice is a service subcommand; Service carries no fields, so a parsed
  // --dir in service_dir is dropped.
  return Command{Service{}};
}

}  // namespace qvx::cli
