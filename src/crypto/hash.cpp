#include "crypto/hash.hpp"

#include <algorithm>
#include <vector>

#include "crypto/evp.hpp"

namespace qvx::crypto {
namespace {

// One context per thread for the one-shot functions: they run to completion without
// suspending, so a thread never needs two at once, and the hot paths (ML-KEM makes about fifty
// hash calls per key exchange) skip an allocation per call.
EVP_MD_CTX* scratch_ctx() {
  thread_local evp::MdCtx ctx = evp::new_md_ctx();
  return ctx.get();
}

void absorb_parts(EVP_MD_CTX* ctx, const EVP_MD* md, std::initializer_list<ByteView> parts) {
  evp::check(EVP_DigestInit_ex2(ctx, md, nullptr), "EVP_DigestInit_ex2");
  for (ByteView p : parts) evp::check(EVP_DigestUpdate(ctx, p.data(), p.size()), "EVP_DigestUpdate");
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = scratch_ctx();
  absorb_parts(ctx, md, parts);
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  evp::check(EVP_DigestFinal_ex(ctx, out.data(), &len), "EVP_DigestFinal_ex");
  if (len != N) evp::fail("digest length");
  return out;
}

void xof(const EVP_MD* md, std::span<std::uint8_t> out, std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = scratch_ctx();
  absorb_parts(ctx, md, parts);
  evp::check(EVP_DigestFinalXOF(ctx, out.data(), out.size()), "EVP_DigestFinalXOF");
}

}  // namespace

Sha256Digest sha256(std::initializer_list<ByteView> parts) {
  return digest<32>(evp::sha256(), parts);
}
std::array<std::uint8_t, 32> sha3_256(std::initializer_list<ByteView> parts) {
  return digest<32>(evp::sha3_256(), parts);
}
std::array<std::uint8_t, 48> sha3_384(std::initializer_list<ByteView> parts) {
  return digest<48>(evp::sha3_384(), parts);
}
std::array<std::uint8_t, 64> sha3_512(std::initializer_list<ByteView> parts) {
  return digest<64>(evp::sha3_512(), parts);
}
void shake128(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts) {
  xof(evp::shake128(), out, parts);
}
void shake256(std::span<std::uint8_t> out, std::initializer_list<ByteView> parts) {
  xof(evp::shake256(), out, parts);
}

// OpenSSL 3.0 finalises a SHAKE context on its one and only output call. To squeeze in
// pieces, the absorbing context is kept untouched and each squeeze finalises a copy of it for
// everything produced so far plus the new piece, keeping only the new bytes. The first
// squeeze, by far the common case, costs one copy; later ones recompute the earlier output,
// which is acceptable for the rare extra block rejection sampling asks for.
struct Xof::State {
  const EVP_MD* md;
  evp::MdCtx absorbing = evp::new_md_ctx();
  evp::MdCtx work = evp::new_md_ctx();
  std::size_t squeezed = 0;
  std::vector<std::uint8_t> replay;  // only used from the second squeeze on
};

Xof::Xof(Kind kind) : state_(std::make_unique<State>()) {
  state_->md = kind == Kind::shake128 ? evp::shake128() : evp::shake256();
  reset();
}
Xof::Xof(Xof&&) noexcept = default;
Xof& Xof::operator=(Xof&&) noexcept = default;
Xof::~Xof() = default;

void Xof::reset() {
  evp::check(EVP_DigestInit_ex2(state_->absorbing.get(), state_->md, nullptr), "EVP_DigestInit_ex2");
  state_->squeezed = 0;
}

void Xof::absorb(ByteView data) {
  if (state_->squeezed != 0) evp::fail("Xof::absorb after squeeze");
  evp::check(EVP_DigestUpdate(state_->absorbing.get(), data.data(), data.size()),
             "EVP_DigestUpdate");
}

void Xof::squeeze(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  State& s = *state_;
  evp::check(EVP_MD_CTX_copy_ex(s.work.get(), s.absorbing.get()), "EVP_MD_CTX_copy_ex");
  if (s.squeezed == 0) {
    evp::check(EVP_DigestFinalXOF(s.work.get(), out.data(), out.size()), "EVP_DigestFinalXOF");
  } else {
    s.replay.resize(s.squeezed + out.size());
    evp::check(EVP_DigestFinalXOF(s.work.get(), s.replay.data(), s.replay.size()),
               "EVP_DigestFinalXOF");
    std::copy(s.replay.begin() + static_cast<std::ptrdiff_t>(s.squeezed), s.replay.end(),
              out.begin());
    wipe(s.replay);
  }
  s.squeezed += out.size();
}

}  // namespace qvx::crypto
