#include <array>
#include <fmt/format.h>
#include <map>

#include "hardware/tpm_steps.hpp"
#include "util/console.hpp"

namespace qvx::hardware::tpm {
namespace {

constexpr std::array<unsigned, 4> kPcrs{0, 7, 8, 9};

TPML_PCR_SELECTION sha256_selection(const std::map<unsigned, std::size_t>& found) {
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  sel.pcrSelections[0].sizeofSelect = 3;
  for (unsigned pcr : kPcrs) {
    if (!found.contains(pcr)) sel.pcrSelections[0].pcrSelect[pcr / 8] |= static_cast<BYTE>(1u << (pcr % 8));
  }
  return sel;
}

}  // namespace

std::expected<void, HardwareError> check_pcr_bank(Context& ctx) {
  std::map<unsigned, std::size_t> found;  // PCR -> digest size, SHA-256 bank only
  // A TPM returns at most eight digests per read, so repeat for the PCRs still missing. A read
  // that brings none of them ends the loop: a TPM without the bank answers with an empty
  // selection every time, and asking again would never end.
  for (;;) {
    TPML_PCR_SELECTION want = sha256_selection(found);
    UINT32 counter = 0;
    EsysOut<TPML_PCR_SELECTION> got;
    EsysOut<TPML_DIGEST> values;
    TSS2_RC rc = tss2().Esys_PCR_Read(ctx.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &want,
                               &counter, got.out(), values.out());
    if (rc != TSS2_RC_SUCCESS)
      return std::unexpected(HardwareError{HardwareError::Kind::Pcr, "PCR read failed: " + rc_text(rc)});
    bool progress = false;
    UINT32 next_digest = 0;
    for (UINT32 s = 0; s < got->count && s < TPM2_NUM_PCR_BANKS; ++s) {
      const auto& bank = got->pcrSelections[s];
      for (unsigned byte = 0; byte < bank.sizeofSelect && byte < TPM2_PCR_SELECT_MAX; ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
          if (!(bank.pcrSelect[byte] & (1u << bit))) continue;
          UINT32 d = next_digest++;
          if (bank.hash != TPM2_ALG_SHA256 || d >= values->count) continue;
          unsigned pcr = byte * 8 + bit;
          if (!found.contains(pcr)) {
            found[pcr] = values->digests[d].size;
            progress = true;
          }
        }
      }
    }
    bool complete = true;
    for (unsigned pcr : kPcrs) complete = complete && found.contains(pcr);
    if (complete || !progress) break;
  }
  if (found.empty())
    return std::unexpected(HardwareError{HardwareError::Kind::Pcr, "No SHA-256 PCR bank found"});
  for (unsigned pcr : kPcrs) {
    auto it = found.find(pcr);
    if (it == found.end()) {
      util::print_err(fmt::format("[TPM] PCR slot Slot{} not found in SHA256 bank\n", pcr));
    } else if (it->second != 32) {
      util::print_err(fmt::format("[TPM] PCR slot Slot{} digest size mismatch\n", pcr));
    }
  }
  return {};
}

}  // namespace qvx::hardware::tpm
