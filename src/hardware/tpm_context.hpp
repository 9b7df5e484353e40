#pragma once
// Owner of one ESAPI context and its transport for the duration of a probe. Every session and
// ESYS object handed out is tracked, so that closing on any path flushes the sessions still
// loaded, releases the other objects, then finalises the context and the transport.

#include <expected>
#include <string>
#include <vector>

#include "hardware/tss2_library.hpp"

namespace qvx::hardware::tpm {

// The stack's text for a response code.
std::string rc_text(TSS2_RC rc);

// Frees ESAPI-allocated output on scope exit.
template <typename T>
struct EsysOut {
  T* p = nullptr;
  ~EsysOut() {
    if (p) tss2().Esys_Free(p);
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

class Context {
 public:
  // Loads tpm2-tss, the transport named by `config`, and opens ESAPI on it. Error: the
  // stack's text, or why tpm2-tss could not be loaded.
  static std::expected<Context, std::string> open(const std::string& config);

  Context(Context&& o) noexcept;
  Context& operator=(Context&&) = delete;
  Context(const Context&) = delete;
  ~Context();

  ESYS_CONTEXT* esys() const { return esys_; }

  // An ESYS object for a TPM handle or NV index, tracked until `release`.
  std::expected<ESYS_TR, TSS2_RC> from_tpm_public(TPM2_HANDLE handle);
  void release(ESYS_TR object);

  // An unbound, unsalted HMAC session (AES-128-CFB, SHA-256) with decrypt and encrypt set.
  std::expected<ESYS_TR, TSS2_RC> start_hmac_session();
  TSS2_RC flush_session(ESYS_TR session);

 private:
  Context(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : tcti_(tcti), esys_(esys) {}

  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  std::vector<ESYS_TR> sessions_;
  std::vector<ESYS_TR> objects_;
};

}  // namespace qvx::hardware::tpm
