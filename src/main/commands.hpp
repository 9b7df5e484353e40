#pragma once
// Handlers of the command tree. Each returns the process exit status; failures have already
// printed their one line on standard error.
#include <filesystem>
#include <optional>
#include <string>

#include "client/status.hpp"

namespace qvx::cli {

int status_command(const std::filesystem::path& dir, bool json);
int fingerprint_command(const std::filesystem::path& dir);
int csr_command(const std::filesystem::path& dir);
int enroll_command(const std::filesystem::path& dir, const std::string& token, const std::optional<std::string>& hub_api, bool insecure_tls, bool force);

}  // namespace qvx::cli

namespace qvx::cli {

// The text `status` prints for a record and the routing settings of `dir`.
std::string status_report(const client::ClientStatus& status, const std::filesystem::path& dir);

}  // namespace qvx::cli
