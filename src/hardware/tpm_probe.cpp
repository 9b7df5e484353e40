#include "hardware/tpm_probe.hpp"

#include <cstdlib>

#include "hardware/tpm_context.hpp"
#include "hardware/tpm_steps.hpp"

namespace qvx::hardware {

std::expected<TpmIdentity, TpmProbeError> probe_tpm(const std::filesystem::path& root) {
  auto config = select_tcti(root);
  if (!config) return std::unexpected(config.error());
  // The stack logs its own diagnostics on standard error, which would break into the report
  // box; its failures reach the report as error texts instead. A TSS2_LOG the user set wins.
  ::setenv("TSS2_LOG", "all+none", 0);
  auto ctx = tpm::Context::open(*config);
  if (!ctx) return std::unexpected(HardwareError{HardwareError::Kind::TpmInit, ctx.error()});
  // `ctx` closes the context on every return below.
  auto id = tpm::read_persistent_ek(*ctx);
  if (!id) id = tpm::read_ek_certificate(*ctx);
  if (!id) {
    return std::unexpected(HardwareError{
        HardwareError::Kind::TpmInit,
        "no readable persistent EK or EK certificate NV index (refusing to create one; read-only "
        "policy)"});
  }
  if (auto pcr = tpm::check_pcr_bank(*ctx); !pcr) return std::unexpected(pcr.error());
  return *id;
}

}  // namespace qvx::hardware
