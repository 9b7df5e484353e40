#pragma once
// Pure pieces of the TPM probe, kept apart so they can be tested without a TPM.
#include <cstdint>
#include <optional>
#include <vector>

namespace qvx::hardware::tpm {

// The largest NV read the probe asks for; a TPM that reports a smaller NV buffer gets chunks of
// its own size, since reads above TPM_PT_NV_BUFFER_MAX are refused.
inline constexpr std::uint32_t kMaxNvChunk = 2048;

struct NvChunk {
  std::uint16_t offset;
  std::uint16_t size;
};

// Offsets and sizes covering `data_size` bytes in chunks of min(2048, nv_buffer_max) (2048
// when the TPM did not report its maximum).
std::vector<NvChunk> nv_read_chunks(std::uint16_t data_size, std::optional<std::uint32_t> nv_buffer_max);

}  // namespace qvx::hardware::tpm
