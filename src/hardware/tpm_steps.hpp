#pragma once
// The steps of the TPM probe on an open context; each prints its own "[TPM]" lines.
#include <expected>
#include <optional>

#include "hardware/hardware_error.hpp"
#include "hardware/tpm_context.hpp"
#include "hardware/tpm_probe.hpp"

namespace qvx::hardware::tpm {

// The first readable EK among the persistent handles, 0x81010001 before 0x81010002 unless the
// TPM listed 0x81010002 alone.
std::optional<TpmIdentity> read_persistent_ek(Context& ctx);

// The EK certificate from NV 0x01C00002, else 0x01C0000A.
std::optional<TpmIdentity> read_ek_certificate(Context& ctx);

// Requires a readable SHA-256 PCR bank; missing or odd-sized PCRs 0, 7, 8, 9 only warn.
std::expected<void, HardwareError> check_pcr_bank(Context& ctx);

}  // namespace qvx::hardware::tpm
