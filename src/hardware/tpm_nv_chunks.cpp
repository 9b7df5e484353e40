/*
 * Splits an NV read into consecutive chunks of min(2048, nv_buffer_max) bytes; a missing or zero
 * maximum keeps 2048. Example: 5000 bytes with a maximum of 1024 gives offsets 0 to 4096 in steps
 * of 1024, and the last chunk is 904 bytes. A size of 0 gives no chunks.
 */
#include <algorithm>

#include "hardware/tpm_detail.hpp"

namespace qvx::hardware::tpm {

std::vector<NvChunk> nv_read_chunks(std::uint16_t data_size,
                                    std::optional<std::uint32_t> nv_buffer_max) {
  std::uint32_t chunk = kMaxNvChunk;
  if (nv_buffer_max && *nv_buffer_max > 0) chunk = std::min(chunk, *nv_buffer_max);
  std::vector<NvChunk> out;
  for (std::uint32_t off = 0; off < data_size; off += chunk) {
    auto size = std::min<std::uint32_t>(chunk, data_size - off);
    out.push_back({static_cast<std::uint16_t>(off), static_cast<std::uint16_t>(size)});
  }
  return out;
}

}  // namespace qvx::hardware::tpm
