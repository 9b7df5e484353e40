#pragma once
// The root-of-trust evaluation: TPM probe, platform probes, the host key, and the framed report
// printed on standard error while it runs.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "hardware/hardware_error.hpp"
#include "hardware/platform.hpp"

namespace qvx::hardware {

using HostKey = std::array<std::uint8_t, 32>;

struct HardwareReport {
  PlatformFacts platform;
  bool tpm_available = false;
  std::string ek_identity;  // empty without a TPM identity
  bool hardware_bound = false;
  HostKey derived_key{};
  bool degraded = true;  // false only with a TPM identity and the hardware-bound key
};

// Argon2id (64 MiB, 3 passes, 4 lanes) over the hardware-bound label with salt
// SHA3-384("<dmi_uuid>:<ek_identity>"). Error: KeyDerivation with Argon2's text.
std::expected<HostKey, HardwareError> derive_hardware_key(std::string_view dmi_uuid,
                                                          std::string_view ek_identity);

// Argon2id (32 MiB, 3 passes, 4 lanes) over the fallback label with salt
// SHA3-384("<dmi_uuid>:<primary_mac>:RESILIENT_MODE").
std::expected<HostKey, HardwareError> derive_software_key(std::string_view dmi_uuid,
                                                          std::string_view primary_mac);

// The whole evaluation on the host below `root`. TPM failures degrade the result; a DMI error
// or a failed fallback key ends it with that error.
std::expected<HardwareReport, HardwareError> evaluate_root_of_trust(
    const std::filesystem::path& root = "/");

}  // namespace qvx::hardware
