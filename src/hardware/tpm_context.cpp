/*
 * Implements Context. open loads tpm2-tss, initialises the transport, then ESAPI; if ESAPI fails,
 * it finalises the transport before returning the stack's text. Sessions and ESYS objects are
 * recorded when created and removed when flushed or released, so the destructor handles only those
 * still held. A moved-from Context holds null pointers, and its destructor does nothing.
 */
#include "hardware/tpm_context.hpp"

#include <algorithm>

namespace qvx::hardware::tpm {
namespace {

void erase(std::vector<ESYS_TR>& v, ESYS_TR x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

}  // namespace

std::string rc_text(TSS2_RC rc) { return tss2().Tss2_RC_Decode(rc); }

std::expected<Context, std::string> Context::open(const std::string& config) {
  // A NUL would cut the c_str() string handed to the loader, so such a configuration is refused
  // before anything is loaded.
  if (config.find('\0') != std::string::npos) return std::unexpected("TCTI configuration contains a NUL byte");
  auto library = load_tss2();
  if (!library) return std::unexpected(library.error());
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  TSS2_RC rc = tss2().Tss2_TctiLdr_Initialize(config.c_str(), &tcti);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc_text(rc));
  ESYS_CONTEXT* esys = nullptr;
  rc = tss2().Esys_Initialize(&esys, tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    tss2().Tss2_TctiLdr_Finalize(&tcti);
    return std::unexpected(rc_text(rc));
  }
  return Context(tcti, esys);
}

// Nulling the source pointers keeps the moved-from object's destructor from finalising the same
// context and transport.
Context::Context(Context&& o) noexcept
    : tcti_(o.tcti_), esys_(o.esys_), sessions_(std::move(o.sessions_)),
      objects_(std::move(o.objects_)) {
  o.tcti_ = nullptr;
  o.esys_ = nullptr;
}

// Sessions are flushed and objects closed while esys_ is still alive, and ESAPI is finalised
// before the transport it runs on.
Context::~Context() {
  if (esys_) {
    for (ESYS_TR s : sessions_) tss2().Esys_FlushContext(esys_, s);
    for (ESYS_TR o : objects_) tss2().Esys_TR_Close(esys_, &o);
    tss2().Esys_Finalize(&esys_);
  }
  if (tcti_) tss2().Tss2_TctiLdr_Finalize(&tcti_);
}

std::expected<ESYS_TR, TSS2_RC> Context::from_tpm_public(TPM2_HANDLE handle) {
  ESYS_TR obj = ESYS_TR_NONE;
  TSS2_RC rc = tss2().Esys_TR_FromTPMPublic(esys_, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &obj);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
  objects_.push_back(obj);
  return obj;
}

// The object is dropped from tracking before it is closed, so the destructor does not close it a
// second time.
void Context::release(ESYS_TR object) {
  erase(objects_, object);
  tss2().Esys_TR_Close(esys_, &object);
}

std::expected<ESYS_TR, TSS2_RC> Context::start_hmac_session() {
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_AES;
  sym.keyBits.aes = 128;
  sym.mode.aes = TPM2_ALG_CFB;
  ESYS_TR session = ESYS_TR_NONE;
  TSS2_RC rc = tss2().Esys_StartAuthSession(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &sym, TPM2_ALG_SHA256,
                                     &session);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
  // The session is tracked before its attributes are set, so a failure in SetAttributes still
  // leaves it for the destructor to flush.
  sessions_.push_back(session);
  // Decrypt and encrypt, and no continue-session: the TPM drops the session after one command.
  constexpr TPMA_SESSION kCrypt = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;
  rc = tss2().Esys_TRSess_SetAttributes(esys_, session, kCrypt, kCrypt);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
  return session;
}

TSS2_RC Context::flush_session(ESYS_TR session) {
  TSS2_RC rc = tss2().Esys_FlushContext(esys_, session);
  // Tracking stops only on a successful flush; after a failure, the destructor flushes the session
  // again.
  if (rc == TSS2_RC_SUCCESS) erase(sessions_, session);
  return rc;
}

}  // namespace qvx::hardware::tpm
