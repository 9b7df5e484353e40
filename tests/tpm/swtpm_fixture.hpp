#pragma once
// A real TPM 2.0 simulator for the TPM suite: swtpm on loopback ports of its own, with a fresh
// state prepared by swtpm_setup, provisioned with tpm2-tools, stopped by its process id.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "hardware/host_tree.hpp"

namespace qvx::testing {

// Why the suite cannot run here (a tool missing from PATH), or empty.
std::string missing_tpm_tools();

class Swtpm {
 public:
  // `pcr_banks` as swtpm_setup takes it ("sha256", "sha1", ...).
  static std::expected<Swtpm, std::string> start(const std::string& pcr_banks = "sha256");
  Swtpm(Swtpm&& o) noexcept;
  Swtpm& operator=(Swtpm&&) = delete;
  ~Swtpm();

  int port() const { return port_; }
  std::string tcti() const;

  // Runs a tpm2-tools command against this simulator; its standard output, or the error.
  std::expected<std::string, std::string> tool(std::vector<std::string> argv) const;

  // The persistent handles and NV indices the TPM lists, to show a probe changed nothing.
  std::string inventory() const;

 private:
  Swtpm() = default;
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qvx::testing
