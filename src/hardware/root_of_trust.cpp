/*
 * Runs the root-of-trust evaluation and prints its framed report as it goes: the header, the TPM
 * outcome, the platform facts, then the key step and the grade. A TPM identity leads to the
 * hardware-bound key. No identity, or a failed hardware derivation, leads to the software key from
 * the DMI UUID and MAC. A platform probe error or a failed software derivation returns that error
 * after some lines are printed, with no grade or bottom border.
 */
#include "hardware/root_of_trust.hpp"

#include <fmt/format.h>

#include "hardware/kdf.hpp"
#include "hardware/report_box.hpp"
#include "hardware/tpm_probe.hpp"
#include "util/text.hpp"

namespace qvx::hardware {
namespace {

// The two paths use different parameter sets and labels, so the hardware and software keys are
// derived under distinct settings.
constexpr kdf::Params kHardwareKey{65536, 3, "LATTICE_ORCHID_BOLT_V02"};
constexpr kdf::Params kSoftwareKey{32768, 3, "MARIGOLD_TRESTLE_PIN_09"};
constexpr std::string_view kWarn = "⚠️  ";

// Turns the kdf error text into a KeyDerivation HardwareError, so every failure here reaches the
// caller as one error type.
std::expected<HostKey, HardwareError> derive(const kdf::Params& p, const std::string& material) {
  auto key = kdf::derive(p, material);
  if (!key) return std::unexpected(HardwareError{HardwareError::Kind::KeyDerivation, key.error()});
  return *key;
}

// Runs the TPM probe and prints its outcome line; the EK identity when it succeeded.
std::optional<std::string> tpm_step(const std::filesystem::path& root) {
  auto id = probe_tpm(root);
  if (id) {
    box::line("✓ TPM 2.0 DETECTED AND INITIALIZED (read-only)");
    return id->ek_identity;
  }
  // Transport selection failures and other TPM failures get different prefixes. The error text is
  // padded to 40 code points, and line() adds no right bar after it.
  if (auto* sel = std::get_if<TctiSelectionError>(&id.error())) {
    box::line("✗ TCTI initialization failed: " + box::pad(sel->text, 40));
  } else {
    box::line("✗ TPM initialization failed: " +
              box::pad(std::get<HardwareError>(id.error()).text(), 40));
  }
  return std::nullopt;
}

// Prints a blank bordered line, then the grade. These lines place their own closing bar after
// fixed spaces, unlike the other line() calls.
void grade_line(bool degraded) {
  box::empty();
  if (degraded) {
    box::line(std::string(kWarn) + "HARDWARE ROOT OF TRUST: DEGRADED MODE" + std::string(17, ' ') + "║");
  } else {
    box::line("✅ HARDWARE ROOT OF TRUST: SOVEREIGN GRADE ACHIEVED" + std::string(7, ' ') + "║");
  }
}

}  // namespace

std::expected<HostKey, HardwareError> derive_hardware_key(std::string_view dmi_uuid,
                                                          std::string_view ek_identity) {
  return derive(kHardwareKey, fmt::format("{}:{}", dmi_uuid, ek_identity));
}

std::expected<HostKey, HardwareError> derive_software_key(std::string_view dmi_uuid,
                                                          std::string_view primary_mac) {
  return derive(kSoftwareKey, fmt::format("{}:{}:RESILIENT_MODE", dmi_uuid, primary_mac));
}

std::expected<HardwareReport, HardwareError> evaluate_root_of_trust(
    const std::filesystem::path& root) {
  box::top();
  box::line("🔐 QUORVEX HARDWARE ROOT OF TRUST" + std::string(26, ' ') + "║");
  // The profile names the self-certified tier on every run; the grade line below is what
  // distinguishes a TPM-backed host.
  box::line("Profile: " + box::pad("RESILIENT (SILVER - Self-Certified)", 45));
  box::separator();

  // The TPM probe runs before the platform probes, so its outcome line is printed even when
  // probe_platform then fails.
  auto ek = tpm_step(root);

  auto facts = probe_platform(root);
  if (!facts) return std::unexpected(facts.error());
  HardwareReport r;
  r.platform = std::move(*facts);
  const auto& f = r.platform;
  // Only the prefix that first_chars gives of the UUID and MAC is printed, not the whole
  // identifier.
  box::line("✓ DMI UUID: " + std::string(util::first_chars(f.dmi_uuid, 8)));
  box::line("✓ MAC: " + std::string(util::first_chars(f.primary_mac, 8)));
  box::line(fmt::format("✓ Chassis: {} (score: {}/100)", chassis_class_name(f.chassis_class),
                        f.chassis_score));
  if (f.virtualization_detected) {
    box::line(std::string(kWarn) + "Virtualization detected:");
    for (const auto& v : f.virtualization_indicators) box::line("   - " + v);
  }

  // tpm_available and ek_identity are set as soon as an identity exists, even if the hardware
  // derivation then fails. hardware_bound and degraded change only when that derivation succeeds.
  if (ek) {
    r.tpm_available = true;
    r.ek_identity = *ek;
    box::line("✓ Hardware-bound key derivation ENABLED");
    if (auto key = derive_hardware_key(f.dmi_uuid, *ek)) {
      r.derived_key = *key;
      r.hardware_bound = true;
      r.degraded = false;
      box::line("✓ Hardware-bound key derived (SHA-384)");
    } else {
      box::line("✗ Hardware key derivation failed: " + box::pad(key.error().text(), 40));
      // A failed hardware derivation falls back to the software key and leaves degraded true. If
      // this derivation fails as well, the evaluation ends with its error.
      auto fallback = derive_software_key(f.dmi_uuid, f.primary_mac);
      if (!fallback) return std::unexpected(fallback.error());
      r.derived_key = *fallback;
      box::line(std::string(kWarn) + "Using software fallback key (degraded mode)");
    }
  } else {
    box::line(std::string(kWarn) + "TPM NOT AVAILABLE - Running in RESILIENT mode");
    box::line(std::string(kWarn) + "Using software identity (reduced security)");
    // Example material: UUID "U" and MAC "aa:bb:cc:dd:ee:ff" give
    // "U:aa:bb:cc:dd:ee:ff:RESILIENT_MODE". When no MAC was found, the material is
    // "U:unavailable:RESILIENT_MODE".
    auto fallback = derive_software_key(f.dmi_uuid, f.primary_mac);
    if (!fallback) return std::unexpected(fallback.error());
    r.derived_key = *fallback;
    box::line("✓ Software fallback key derived");
  }
  grade_line(r.degraded);
  box::bottom();
  return r;
}

}  // namespace qvx::hardware
