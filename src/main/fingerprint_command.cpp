/*
 * Prints the installed client certificate's subject CN as the VID, its CA fingerprint and its
 * validity window.
 */
#include <fmt/format.h>

#include "cert_manager/mesh_node.hpp"
#include "main/commands.hpp"
#include "util/console.hpp"

namespace qvx::cli {

int fingerprint_command(const std::filesystem::path& dir) {
  auto summary = cert::read_node_certificate_summary(dir);
  if (!summary) {
    util::print_err(fmt::format("Cannot read certificate: {}\n", summary.error()));
    return 1;
  }
  // The outer result fails on a read error and the inner value is empty when no certificate
  // exists; both exit 1 with different messages.
  if (!*summary) {
    util::print_err(fmt::format("No client certificate in {}\n", dir.string()));
    return 1;
  }
  const auto& s = **summary;
  util::print_out(fmt::format("VID:        {}\n", s.subject_cn));
  util::print_out(fmt::format("CA SHA-256: {}\n", s.ca_fingerprint));
  util::print_out(fmt::format("Valid:      {} .. {}\n", cert::format_certificate_time(s.not_before),
                              cert::format_certificate_time(s.not_after)));
  return 0;
}

}  // namespace qvx::cli
