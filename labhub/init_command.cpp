/*
 * Runs init_hub, then prints the hub directory and the new CA certificate's fingerprint, or one
 * error line with exit status 1.
 */
#include <fmt/format.h>

#include "labhub/commands.hpp"
#include "labhub/pki.hpp"
#include "util/console.hpp"
#include "util/files.hpp"

namespace qvx::labhub {

int init_command(const HubDir& dir, const InitOptions& options) {
  if (auto ok = init_hub(dir, options); !ok) {
    util::print_err(fmt::format("init failed: {}\n", ok.error()));
    return 1;
  }
  // Re-reads the CA certificate just written; if that read fails, "unreadable" is shown in place
  // of the fingerprint.
  auto ca = util::read_file(dir.ca_cert());
  auto fp = ca ? cert_fingerprint(*ca) : std::unexpected(std::string("unreadable"));
  util::print_out(fmt::format("mesh CA created in {}\nca_fp {}\n", dir.root.string(), fp.value_or(fp.error())));
  return 0;
}

}  // namespace qvx::labhub
