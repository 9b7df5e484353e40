#pragma once
// The `ip` program of iproute2, run as a child process without a shell.
#include <expected>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace qvx::client {

// The words given to `ip` after the program name, e.g. {"route", "add", "10.0.0.0/8", "dev", "qvc0"}.
using IpArgs = std::vector<std::string>;

// The words joined with single spaces, as error texts show them.
std::string join_args(const IpArgs& args);

// Runs `ip` (found through PATH) with exactly `args`, nothing on its standard input, both outputs
// captured, and waits for it. Fails only when it cannot be started:
// "cannot run ip {args}: {reason}".
std::expected<util::ProcessResult, std::string> run_ip(const IpArgs& args);

// The operating system's reason from a run_process start failure ("cannot run {prog}: {reason}").
std::string start_failure_reason(const std::string& program, const std::string& error);

}  // namespace qvx::client
