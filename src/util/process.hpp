#pragma once
// The one door for child processes: argv only (never a shell), optional text on standard input,
// both output streams captured.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::util {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when the child was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with the given arguments and waits for it. The error is the
// reason the program could not be started at all ("cannot run ip: No such file ...").
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::string_view input = {});

}  // namespace qvx::util
