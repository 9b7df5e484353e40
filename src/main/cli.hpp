#pragma once
// The parsed command line: exactly one subcommand and its fields.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvx::cli {

struct Csr {
  std::optional<std::string> dir;
};
struct Enroll {
  std::string token;
  std::optional<std::string> hub_api;
  bool insecure_tls = false;
  bool force = false;
  std::optional<std::string> dir;
};
struct Run {
  std::optional<std::string> dir;
  std::optional<std::string> hub;
  std::optional<std::string> socks;
  std::optional<std::string> server_name;
  std::optional<std::string> tun;  // "off", "split" or "full"
  std::vector<std::string> route;
  bool kill_switch = false;
  bool tray = false;
  std::uint64_t tray_smoke_ms = 0;
};
struct Status {
  std::optional<std::string> dir;
  bool json = false;
};
struct Fingerprint {
  std::optional<std::string> dir;
};
struct Service {};

using Command = std::variant<Csr, Enroll, Run, Status, Fingerprint, Service>;

// Either a command to run or the exit status of a parse that already printed everything
// (help, version, usage errors).
using ParseOutcome = std::variant<Command, int>;

ParseOutcome parse_command_line(int argc, char** argv);

}  // namespace qvx::cli
