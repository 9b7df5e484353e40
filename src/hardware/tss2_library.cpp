/*
 * Loads the tpm2-tss libraries at run time and binds the entry points the TPM code calls into one
 * table of function pointers, computed once and cached. load_tss2() is the checked way in. tss2()
 * hands the same table to code that already holds an open context, and aborts the process when the
 * load had failed.
 */
#include "hardware/tss2_library.hpp"

#include <cstdlib>

#include "util/shared_library.hpp"

namespace qvx::hardware::tpm {
namespace {

std::expected<Tss2Library, std::string> load() {
  auto tctildr = util::SharedLibrary::open({"libtss2-tctildr.so.0"});
  // Each library is opened only if the previous one opened, so the first failure's error text
  // travels down the chain and becomes the single reason reported.
  auto rc = tctildr ? util::SharedLibrary::open({"libtss2-rc.so.0"}) : std::unexpected(tctildr.error());
  auto mu = rc ? util::SharedLibrary::open({"libtss2-mu.so.0"}) : std::unexpected(rc.error());
  auto esys = mu ? util::SharedLibrary::open({"libtss2-esys.so.0"}) : std::unexpected(mu.error());
  if (!esys) return std::unexpected("tpm2-tss is not available: " + esys.error());
  Tss2Library t{};
  // The && chain stops at the first symbol that fails to bind, leaving the remaining pointers null
  // from the value-initialisation above.
  bool ok = tctildr->bind("Tss2_TctiLdr_Initialize", t.Tss2_TctiLdr_Initialize) &&
            tctildr->bind("Tss2_TctiLdr_Finalize", t.Tss2_TctiLdr_Finalize) &&
            rc->bind("Tss2_RC_Decode", t.Tss2_RC_Decode) &&
            mu->bind("Tss2_MU_TPMT_PUBLIC_Marshal", t.Tss2_MU_TPMT_PUBLIC_Marshal) &&
            esys->bind("Esys_Initialize", t.Esys_Initialize) && esys->bind("Esys_Finalize", t.Esys_Finalize) &&
            esys->bind("Esys_Free", t.Esys_Free) && esys->bind("Esys_FlushContext", t.Esys_FlushContext) &&
            esys->bind("Esys_TR_Close", t.Esys_TR_Close) &&
            esys->bind("Esys_TR_FromTPMPublic", t.Esys_TR_FromTPMPublic) &&
            esys->bind("Esys_StartAuthSession", t.Esys_StartAuthSession) &&
            esys->bind("Esys_TRSess_SetAttributes", t.Esys_TRSess_SetAttributes) &&
            esys->bind("Esys_GetCapability", t.Esys_GetCapability) &&
            esys->bind("Esys_NV_ReadPublic", t.Esys_NV_ReadPublic) && esys->bind("Esys_NV_Read", t.Esys_NV_Read) &&
            esys->bind("Esys_ReadPublic", t.Esys_ReadPublic) && esys->bind("Esys_PCR_Read", t.Esys_PCR_Read);
  if (!ok) {
    // The error names the first of the four libraries, in load order, whose missing() text is not
    // empty.
    for (auto* lib : {&*tctildr, &*rc, &*mu, &*esys})
      if (!lib->missing().empty()) return std::unexpected("tpm2-tss lacks " + lib->missing());
  }
  return t;
}

// Loaded once, on first use; a function-local static is initialised thread-safely.
const std::expected<Tss2Library, std::string>& library() {
  // The result is cached whether it succeeded or not, so a failed load is reported again on each
  // call and never retried.
  static const std::expected<Tss2Library, std::string> loaded = load();
  return loaded;
}

}  // namespace

std::expected<const Tss2Library*, std::string> load_tss2() {
  // The returned pointer refers to the function-local static and stays valid for the rest of the
  // program.
  if (!library()) return std::unexpected(library().error());
  return &*library();
}

const Tss2Library& tss2() {
  if (!library()) std::abort();  // a context exists only after a successful load
  return *library();
}

}  // namespace qvx::hardware::tpm
