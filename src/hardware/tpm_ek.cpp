/*
 * Finds a TPM identity by reading only, expressed as hex SHA-256. read_persistent_ek hashes the
 * marshalled public area of the first readable RSA or ECC EK handle. read_ek_certificate reads the
 * EK certificate from the RSA, then the ECC, NV index and hashes its bytes. Both print why each
 * candidate was skipped and return nothing when all of them fail. The NV buffer maximum is queried
 * at most once per read_ek_certificate call and shared by both indexes.
 */
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <vector>

#include "hardware/digest.hpp"
#include "hardware/tpm_detail.hpp"
#include "hardware/tpm_steps.hpp"
#include "util/console.hpp"
#include "util/hex.hpp"

namespace qvx::hardware::tpm {
namespace {

// An index whose data size is zero or above this limit is skipped without being read.
constexpr std::uint32_t kMaxCertificateSize = 32768;

// Asks for up to 256 handles starting at the first persistent one and keeps those whose type byte
// is persistent. Any failure or unexpected answer yields an empty list.
std::vector<TPM2_HANDLE> persistent_handles(Context& ctx) {
  std::vector<TPM2_HANDLE> out;
  EsysOut<TPMS_CAPABILITY_DATA> cap;
  TPMI_YES_NO more = TPM2_NO;
  TSS2_RC rc = tss2().Esys_GetCapability(ctx.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_HANDLES, TPM2_PERSISTENT_FIRST, 256, &more, cap.out());
  if (rc != TSS2_RC_SUCCESS || !cap.p || cap->capability != TPM2_CAP_HANDLES) return out;
  const auto& h = cap->data.handles;
  for (UINT32 i = 0; i < h.count && i < TPM2_MAX_CAP_HANDLES; ++i) {
    if ((h.handle[i] >> TPM2_HR_SHIFT) == TPM2_HT_PERSISTENT) out.push_back(h.handle[i]);
  }
  return out;
}

// Returns nothing when the call fails or the first property is not NV_BUFFER_MAX; nv_read_chunks
// then uses 2048.
std::optional<std::uint32_t> nv_buffer_max(Context& ctx) {
  EsysOut<TPMS_CAPABILITY_DATA> cap;
  TPMI_YES_NO more = TPM2_NO;
  TSS2_RC rc = tss2().Esys_GetCapability(ctx.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_TPM_PROPERTIES, TPM2_PT_NV_BUFFER_MAX, 1, &more,
                                  cap.out());
  if (rc != TSS2_RC_SUCCESS || !cap.p || cap->capability != TPM2_CAP_TPM_PROPERTIES ||
      cap->data.tpmProperties.count < 1 ||
      cap->data.tpmProperties.tpmProperty[0].property != TPM2_PT_NV_BUFFER_MAX)
    return std::nullopt;
  return cap->data.tpmProperties.tpmProperty[0].value;
}

// Reads the whole index with one fresh HMAC session per chunk.
std::expected<std::vector<std::uint8_t>, TSS2_RC> read_nv(Context& ctx, ESYS_TR auth, ESYS_TR nv,
                                                          std::uint16_t size,
                                                          std::optional<std::uint32_t> buffer_max) {
  std::vector<std::uint8_t> data;
  data.reserve(size);
  // Each chunk gets a new session because every session serves a single command.
  for (const auto& chunk : nv_read_chunks(size, buffer_max)) {
    auto session = ctx.start_hmac_session();
    if (!session) return std::unexpected(session.error());
    EsysOut<TPM2B_MAX_NV_BUFFER> out;
    TSS2_RC rc = tss2().Esys_NV_Read(ctx.esys(), auth, nv, *session, ESYS_TR_NONE, ESYS_TR_NONE,
                              chunk.size, chunk.offset, out.out());
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
    rc = ctx.flush_session(*session);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(rc);
    // A short answer would hash a truncated certificate into a different identity.
    if (out->size != chunk.size) return std::unexpected(TSS2_ESYS_RC_MALFORMED_RESPONSE);
    data.insert(data.end(), out->buffer, out->buffer + chunk.size);
  }
  return data;
}

std::optional<TpmIdentity> read_certificate_at(Context& ctx, std::uint32_t index,
                                               std::optional<std::optional<std::uint32_t>>& buffer_max) {
  auto nv = ctx.from_tpm_public(index);
  EsysOut<TPM2B_NV_PUBLIC> pub;
  EsysOut<TPM2B_NAME> name;
  TSS2_RC rc = nv ? tss2().Esys_NV_ReadPublic(ctx.esys(), *nv, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                       pub.out(), name.out())
                  : nv.error();
  // A failed handle lookup and a failed ReadPublic both reach this point with their code, and both
  // are reported the same way.
  if (rc != TSS2_RC_SUCCESS) {
    util::print_err(fmt::format("[TPM] EK certificate NV 0x{:08x} unavailable: {}\n", index,
                                rc_text(rc)));
    return std::nullopt;
  }
  std::uint16_t size = pub->nvPublic.dataSize;
  if (size == 0 || size > kMaxCertificateSize) return std::nullopt;
  TPMA_NV attrs = pub->nvPublic.attributes;
  ESYS_TR auth;
  // AUTHREAD is checked first, then OWNERREAD, then PPREAD, so the index's own authorisation wins
  // when several bits are set.
  if (attrs & TPMA_NV_AUTHREAD) {
    auth = *nv;
  } else if (attrs & TPMA_NV_OWNERREAD) {
    auth = ESYS_TR_RH_OWNER;
  } else if (attrs & TPMA_NV_PPREAD) {
    auth = ESYS_TR_RH_PLATFORM;
  } else {
    util::print_err(fmt::format(
        "[TPM] EK certificate NV 0x{:08x} has no readable attribute; skipping\n", index));
    return std::nullopt;
  }
  // The maximum is fetched on the first index that reaches this point; the second index reuses it,
  // even when the answer was nothing.
  if (!buffer_max) buffer_max = nv_buffer_max(ctx);
  auto data = read_nv(ctx, auth, *nv, size, *buffer_max);
  if (!data) {
    util::print_err(fmt::format("[TPM] EK certificate NV 0x{:08x} read failed (read-only): {}\n",
                                index, rc_text(data.error())));
    return std::nullopt;
  }
  // The identity is the hex SHA-256 of the certificate bytes, tagged CertificateNv with the index
  // it came from.
  auto digest = sha256(*data);
  util::print_err(fmt::format("[TPM] ✓ read-only EK certificate 0x{:08x} ({} bytes)\n", index,
                              data->size()));
  util::print_err(fmt::format("[TPM] using EK certificate fallback from nv:0x{:08x}\n", index));
  return TpmIdentity{util::to_hex(digest), TpmIdentity::EkSource::CertificateNv, index};
}

}  // namespace

std::optional<TpmIdentity> read_persistent_ek(Context& ctx) {
  auto handles = persistent_handles(ctx);
  // Both EK handles are appended when absent, so they are tried even if the handle query failed.
  // Reported handles keep their order, ahead of the appended ones.
  for (TPM2_HANDLE h : {kEkHandleRsa, kEkHandleEcc}) {
    if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
  }
  for (TPM2_HANDLE h : handles) {
    // Persistent handles other than the two EK handles are ignored.
    if (h != kEkHandleRsa && h != kEkHandleEcc) continue;
    auto obj = ctx.from_tpm_public(h);
    EsysOut<TPM2B_PUBLIC> pub;
    EsysOut<TPM2B_NAME> name, qualified;
    TSS2_RC rc = obj ? tss2().Esys_ReadPublic(ctx.esys(), *obj, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                       pub.out(), name.out(), qualified.out())
                     : obj.error();
    // The public area is marshalled into a fixed 612-byte buffer, and the hash covers only the
    // offset bytes actually written.
    std::array<std::uint8_t, 612> buf{};
    size_t offset = 0;
    if (rc == TSS2_RC_SUCCESS)
      rc = tss2().Tss2_MU_TPMT_PUBLIC_Marshal(&pub->publicArea, buf.data(), buf.size(), &offset);
    if (rc != TSS2_RC_SUCCESS) {
      util::print_err(fmt::format("[TPM] EK handle 0x{:08x} not readable: {}\n", h, rc_text(rc)));
      // A failed candidate's object is released right away. The object of the successful handle
      // stays tracked until the Context is destroyed.
      if (obj) ctx.release(*obj);
      continue;
    }
    auto digest = sha256(std::span<const std::uint8_t>(buf.data(), offset));
    util::print_err(fmt::format("[TPM] ✓ read-only EK public 0x{:08x}\n", h));
    return TpmIdentity{util::to_hex(digest), TpmIdentity::EkSource::PersistentKey, h};
  }
  return std::nullopt;
}

std::optional<TpmIdentity> read_ek_certificate(Context& ctx) {
  std::optional<std::optional<std::uint32_t>> buffer_max;  // asked once, when first needed
  for (std::uint32_t index : {kEkCertNvRsa, kEkCertNvEcc}) {
    if (auto id = read_certificate_at(ctx, index, buffer_max)) return id;
  }
  return std::nullopt;
}

}  // namespace qvx::hardware::tpm
