/*
 * Renders an error as a fixed prefix for its kind followed by the detail; the two kinds without a
 * payload ignore the detail.
 */
#include "hardware/hardware_error.hpp"

namespace qvx::hardware {

std::string HardwareError::text() const {
  switch (kind) {
    case Kind::NoIdentitySource: return "No hardware identity source available";
    case Kind::TpmNotAvailable: return "TPM not available";
    case Kind::TpmInit: return "TPM initialization failed: " + detail;
    case Kind::Tpm: return "TPM error: " + detail;
    case Kind::Dmi: return "DMI error: " + detail;
    case Kind::Mac: return "MAC error: " + detail;
    case Kind::Pcr: return "PCR error: " + detail;
    case Kind::KeyDerivation: return "Key derivation failed: " + detail;
  }
  // Reached only for a value outside the enumerators, which then shows the bare detail.
  return detail;
}

}  // namespace qvx::hardware
