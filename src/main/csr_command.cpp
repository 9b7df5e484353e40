/*
 * Prepares this node's identity and certificate request in the state directory. It prints the VID,
 * tier, the path <dir>/node.csr and the SPKI fingerprint, then the hub command that binds a token
 * to that CSR. A failed preparation prints one line and exits 1.
 */
#include <fmt/format.h>

#include "cert_manager/mesh_node.hpp"
#include "main/commands.hpp"
#include "util/console.hpp"

namespace qvx::cli {

int csr_command(const std::filesystem::path& dir) {
  auto bundle = cert::prepare_identity(dir);
  if (!bundle) {
    util::print_err(fmt::format("CSR preparation failed: {}\n", bundle.error()));
    return 1;
  }
  std::string csr = (dir / "node.csr").string();
  util::print_out(fmt::format("VID:      {}\n", bundle->vid));
  util::print_out(fmt::format("Tier:     {}\n", bundle->tier));
  util::print_out(fmt::format("CSR:      {}\n", csr));
  util::print_out(fmt::format("SPKI fp:  {}\n", bundle->spki_fingerprint));
  util::print_out("\n");
  util::print_out(fmt::format(
      "Mint a key-bound token on the hub:\n  quorvex mesh enroll-token ... --bind-csr {}\n", csr));
  return 0;
}

}  // namespace qvx::cli
