#include "client/tun/ip_command.hpp"

#include <fmt/format.h>

namespace qvx::client {

std::string join_args(const IpArgs& args) { return fmt::format("{}", fmt::join(args, " ")); }

std::string start_failure_reason(const std::string& program, const std::string& error) {
  const std::string prefix = fmt::format("cannot run {}: ", program);
  if (error.starts_with(prefix)) return error.substr(prefix.size());
  return error;
}

std::expected<util::ProcessResult, std::string> run_ip(const IpArgs& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("ip");
  argv.insert(argv.end(), args.begin(), args.end());
  // An empty input closes the child's standard input at once: it reads end-of-file, as from the
  // null device.
  auto result = util::run_process(argv);
  if (!result)
    return std::unexpected(
        fmt::format("cannot run ip {}: {}", join_args(args), start_failure_reason("ip", result.error())));
  return result;
}

}  // namespace qvx::client
