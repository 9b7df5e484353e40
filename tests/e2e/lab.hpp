#pragma once
// A lab hub directory and one client state directory enrolled by having the hub's CA sign its
// CSR, with free loopback ports for the relay and the SOCKS5 listener. Tests start the hub and
// the client as child processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace qvx::testing {

inline const std::string kClient = QVX_BINARY_DIR "/quorvex-client";
inline const std::string kLabHub = QVX_BINARY_DIR "/quorvex-labhub";

class LabTest : public ::testing::Test {
 public:
  // Runs a program to its end; a failure to start it is a test failure.
  static util::ProcessResult run(const std::vector<std::string>& argv);

 protected:
  void SetUp() override;
  // The hub on the relay port, allowing 127.0.0.0/8, plus `extra` options.
  std::unique_ptr<Child> start_hub(std::vector<std::string> extra = {});
  // `run` against the hub with the SOCKS5 port, plus `extra` options; returns once SOCKS5 is up.
  std::unique_ptr<Child> start_client(std::vector<std::string> extra = {});
  // The client's `status` output.
  std::string status_text();
  // A page from a local HTTP server through the client's SOCKS5 listener (curl's output).
  util::ProcessResult fetch_through_socks(std::uint16_t web_port);

  TempDir dir{"tunnel"};
  std::string hub_dir, client_dir;
  std::uint16_t relay_port = 0, socks_port = 0;
  int hubs = 0, clients = 0;
};

}  // namespace qvx::testing
