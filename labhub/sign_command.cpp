/*
 * Signs a node CSR file with the hub's mesh CA for 365 days and writes the certificate PEM to the
 * output path with mode 0644; the first failure prints "sign failed: …" and returns 1.
 */
#include <fmt/format.h>

#include "labhub/commands.hpp"
#include "labhub/pki.hpp"
#include "util/console.hpp"
#include "util/files.hpp"

namespace qvx::labhub {

int sign_command(const HubDir& dir, const std::string& csr_path, const std::string& out_path) {
  auto fail = [](const std::string& why) {
    util::print_err(fmt::format("sign failed: {}\n", why));
    return 1;
  };
  auto csr = util::read_file(csr_path);
  if (!csr) return fail(fmt::format("cannot read {}: {}", csr_path, util::error_text(csr.error())));
  auto ca = load_ca(dir);
  if (!ca) return fail(ca.error());
  auto cert = sign_node_csr(*csr, *ca, 365);
  if (!cert) return fail(cert.error());
  if (auto ok = util::replace_file(out_path, *cert, 0644); !ok)
    return fail(fmt::format("cannot write {}: {}", out_path, util::error_text(ok.error())));
  return 0;
}

}  // namespace qvx::labhub
