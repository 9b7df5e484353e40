#pragma once
// The enroll command: token → identity → dashboard API → pinned CA → installed certificates →
// client.json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "client/enroll/identity_ops.hpp"

namespace qvx::client::enroll {

inline constexpr std::string_view kEnrollPath = "/api/v1/mesh/enroll";

struct EnrollOptions {
  std::string token_argument;          // inline token or the path of a file holding it
  std::optional<std::string> hub_api;  // replaces the token's hub_api when given
  bool insecure_tls = false;
  bool force = false;
  std::filesystem::path state_dir;
};

struct EnrollOutcome {
  std::string vid;
  std::string tier;
  std::string relay_endpoint;
  std::optional<std::string> tenant;
};

// Runs every step in order and stops at the first error, whose text is returned. Progress lines
// go to standard output as the steps pass.
std::expected<EnrollOutcome, std::string> enroll(const EnrollOptions& options, const IdentityOps& identity);

// The command around it: prints the outcome ("Enrolled. VID …", "Tenant: …") or
// "Enrollment failed: {}" and returns the exit status, 0 or 1.
int enroll_and_report(const EnrollOptions& options, const IdentityOps& identity);

}  // namespace qvx::client::enroll
