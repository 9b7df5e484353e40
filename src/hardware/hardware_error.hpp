#pragma once
// The error of the hardware root-of-trust subsystem. Callers branch on the kind (a TPM failure
// degrades the identity, a DMI failure abandons the evaluation); the text form is fixed.
#include <string>

namespace qvx::hardware {

struct HardwareError {
  enum class Kind { NoIdentitySource, TpmNotAvailable, TpmInit, Tpm, Dmi, Mac, Pcr, KeyDerivation };

  Kind kind;
  std::string detail;  // the payload; empty for the two kinds without one

  // "TPM initialization failed: {}", "DMI error: {}", ...
  std::string text() const;
};

}  // namespace qvx::hardware
