#pragma once
// The read-only TPM 2.0 probe: finds the transport, reads the endorsement key (or its
// certificate) and checks the SHA-256 PCR bank. It never creates, defines, writes or evicts
// anything on the TPM.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hardware/hardware_error.hpp"

namespace qvx::hardware {

// TCG EK Credential Profile locations.
inline constexpr std::uint32_t kEkHandleRsa = 0x81010001;
inline constexpr std::uint32_t kEkHandleEcc = 0x81010002;
inline constexpr std::uint32_t kEkCertNvRsa = 0x01C00002;
inline constexpr std::uint32_t kEkCertNvEcc = 0x01C0000A;

struct TpmIdentity {
  enum class EkSource { PersistentKey, CertificateNv };
  std::string ek_identity;  // 64 lower-case hex: SHA-256 of the EK public area or certificate
  EkSource ek_source = EkSource::PersistentKey;
  std::uint32_t ek_location = 0;  // the persistent handle or the NV index
};

// No transport could be chosen: not a HardwareError, the report shows it on its own line.
struct TctiSelectionError {
  std::string text;
};

using TpmProbeError = std::variant<TctiSelectionError, HardwareError>;

// A TCTI name with optional configuration ("swtpm:host=127.0.0.1,port=2321", "device",
// "tabrmd:bus_type=session") as the loader's configuration string with the transport's
// defaults filled in; nothing when the name is unknown or the configuration does not parse.
std::optional<std::string> parse_tcti(std::string_view value);

// TPM2TOOLS_TCTI, else TCTI, else TEST_TCTI (the first one set); when it does not parse,
// /dev/tpmrm0 then /dev/tpm0 below `root`, opened read-only once to check access.
std::expected<std::string, TctiSelectionError> select_tcti(const std::filesystem::path& root = "/");

// The whole probe. Prints its "[TPM] ..." lines on standard error as it goes; the TPM context
// is closed on every path before it returns.
std::expected<TpmIdentity, TpmProbeError> probe_tpm(const std::filesystem::path& root = "/");

}  // namespace qvx::hardware
