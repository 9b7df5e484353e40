#pragma once
// tpm2-tss, loaded the first time a TPM is probed rather than at every start of the program:
// only `csr` and `enroll` talk to a TPM. The members carry the library's own names and types.
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <expected>
#include <string>

namespace qvx::hardware::tpm {

struct Tss2Library {
  decltype(&::Tss2_TctiLdr_Initialize) Tss2_TctiLdr_Initialize;
  decltype(&::Tss2_TctiLdr_Finalize) Tss2_TctiLdr_Finalize;
  decltype(&::Tss2_RC_Decode) Tss2_RC_Decode;
  decltype(&::Tss2_MU_TPMT_PUBLIC_Marshal) Tss2_MU_TPMT_PUBLIC_Marshal;
  decltype(&::Esys_Initialize) Esys_Initialize;
  decltype(&::Esys_Finalize) Esys_Finalize;
  decltype(&::Esys_Free) Esys_Free;
  decltype(&::Esys_FlushContext) Esys_FlushContext;
  decltype(&::Esys_TR_Close) Esys_TR_Close;
  decltype(&::Esys_TR_FromTPMPublic) Esys_TR_FromTPMPublic;
  decltype(&::Esys_StartAuthSession) Esys_StartAuthSession;
  decltype(&::Esys_TRSess_SetAttributes) Esys_TRSess_SetAttributes;
  decltype(&::Esys_GetCapability) Esys_GetCapability;
  decltype(&::Esys_NV_ReadPublic) Esys_NV_ReadPublic;
  decltype(&::Esys_NV_Read) Esys_NV_Read;
  decltype(&::Esys_ReadPublic) Esys_ReadPublic;
  decltype(&::Esys_PCR_Read) Esys_PCR_Read;
};

// Loads the four libraries once (thread-safe). Error: why they could not be loaded.
std::expected<const Tss2Library*, std::string> load_tss2();

// The loaded library; only valid once load_tss2() has succeeded, which opening a context
// guarantees for everything that holds one.
const Tss2Library& tss2();

}  // namespace qvx::hardware::tpm
