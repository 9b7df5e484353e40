// The number-theoretic transform of ML-KEM and its basecase multiplication. The twiddle
// factors are powers of the primitive 256th root of unity 17 in bit-reversed order, computed
// at compile time in Montgomery form and centred around zero.
#include <array>

#include "crypto/mlkem_poly.hpp"

namespace qvx::crypto::mlkem {
namespace {

constexpr std::int32_t kZeta = 17;
constexpr std::int32_t kR = (1 << 16) % kQ;            // 2^16 mod q
constexpr std::int32_t kQinv = 62209;                   // q^-1 mod 2^16
static_assert((kQ * kQinv) % 65536 == 1);

constexpr std::int32_t pow_mod(std::int32_t b, int e) {
  std::int32_t r = 1;
  for (int i = 0; i < e; ++i) r = r * b % kQ;
  return r;
}

constexpr int bitrev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// x * 2^16 mod q as the representative in [-(q-1)/2, (q-1)/2].
constexpr std::int16_t mont_centered(std::int32_t x) {
  std::int32_t r = x * kR % kQ;
  if (r > kQ / 2) r -= kQ;
  return static_cast<std::int16_t>(r);
}

constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = mont_centered(pow_mod(kZeta, bitrev7(i)));
  return z;
}

constexpr std::array<std::int16_t, 128> make_gammas() {
  std::array<std::int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = mont_centered(pow_mod(kZeta, 2 * bitrev7(i) + 1));
  return g;
}

constexpr std::array<std::int16_t, 128> kZetas = make_zetas();
constexpr std::array<std::int16_t, 128> kGammas = make_gammas();
// 2^32 / 128 mod q: one Montgomery multiplication by it divides by 128 (the inverse
// transform's scale) and multiplies by 2^16 (cancelling the factor of acc_finish).
constexpr std::int16_t kInvScale = static_cast<std::int16_t>(
    std::int64_t{kR} * kR % kQ * pow_mod(128, kQ - 2) % kQ);
constexpr std::int16_t kRR = static_cast<std::int16_t>(kR * kR % kQ);  // 2^32 mod q

// a * 2^-16 mod q for |a| < q * 2^15; the result satisfies |r| < q.
inline std::int16_t mont_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(
      static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(kQinv)));
  return static_cast<std::int16_t>((a - std::int32_t{t} * kQ) >> 16);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return mont_reduce(std::int32_t{a} * b);
}

// Barrett reduction to the representative in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

}  // namespace

// The loops below are plain C++; with AVX2 the compiler processes sixteen coefficients per
// instruction, so each hot function is also built for AVX2 and picked at load time.
#define QVX_MLKEM_CLONES __attribute__((target_clones("avx2", "default")))

// One layer of butterflies on blocks of 2 * Len coefficients; Len is a compile-time constant
// so that the compiler can vectorise across j without overlap checks.
template <int Len>
inline void ntt_layer(std::int16_t* f, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k++];
    std::int16_t* lo = f + start;
    std::int16_t* hi = f + start + Len;
    for (int j = 0; j < Len; ++j) {
      const std::int16_t t = fqmul(zeta, hi[j]);
      hi[j] = static_cast<std::int16_t>(lo[j] - t);
      lo[j] = static_cast<std::int16_t>(lo[j] + t);
    }
  }
}

template <int Len>
inline void inv_ntt_layer(std::int16_t* f, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k--];
    std::int16_t* lo = f + start;
    std::int16_t* hi = f + start + Len;
    for (int j = 0; j < Len; ++j) {
      const std::int16_t t = lo[j];
      lo[j] = barrett(static_cast<std::int16_t>(t + hi[j]));
      hi[j] = fqmul(zeta, static_cast<std::int16_t>(hi[j] - t));
    }
  }
}

QVX_MLKEM_CLONES void ntt(Poly& p) {
  std::int16_t* f = p.c.data();
  int k = 1;
  // Without intermediate reductions each layer grows |c| by at most q: below 8q after seven
  // layers, inside int16, and every product stays within mont_reduce's range.
  ntt_layer<128>(f, k);
  ntt_layer<64>(f, k);
  ntt_layer<32>(f, k);
  ntt_layer<16>(f, k);
  ntt_layer<8>(f, k);
  ntt_layer<4>(f, k);
  ntt_layer<2>(f, k);
  for (auto& c : p.c) c = barrett(c);
}

QVX_MLKEM_CLONES void inv_ntt(Poly& p) {
  std::int16_t* f = p.c.data();
  int k = 127;
  inv_ntt_layer<2>(f, k);
  inv_ntt_layer<4>(f, k);
  inv_ntt_layer<8>(f, k);
  inv_ntt_layer<16>(f, k);
  inv_ntt_layer<32>(f, k);
  inv_ntt_layer<64>(f, k);
  inv_ntt_layer<128>(f, k);
  for (auto& c : p.c) c = fqmul(c, kInvScale);
}

void acc_zero(PolyAcc& acc) { acc.c.fill(0); }

QVX_MLKEM_CLONES void mul_acc(PolyAcc& acc, const Poly& a, const Poly& b) {
  // (a0 + a1 X)(b0 + b1 X) mod (X^2 - gamma). The a1*b1*gamma term is reduced once so that
  // every summand stays below 2 q^2 and three of them fit mont_reduce's input range.
  for (int i = 0; i < kN / 2; ++i) {
    const std::int32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
    const std::int32_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
    const std::int32_t a1b1 = fqmul(static_cast<std::int16_t>(a1), static_cast<std::int16_t>(b1));
    acc.c[2 * i] += a0 * b0 + a1b1 * kGammas[i];
    acc.c[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

QVX_MLKEM_CLONES void acc_finish(const PolyAcc& acc, Poly& out) {
  for (int i = 0; i < kN; ++i) out.c[i] = mont_reduce(acc.c[i]);
}

void to_plain(Poly& p) {
  for (auto& c : p.c) c = fqmul(c, kRR);
}

void add(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = static_cast<std::int16_t>(a.c[i] + b.c[i]);
}

void sub(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = static_cast<std::int16_t>(a.c[i] - b.c[i]);
}

QVX_MLKEM_CLONES void canonical(Poly& p) {
  for (auto& c : p.c) {
    const std::int16_t r = barrett(c);
    c = static_cast<std::int16_t>(r + ((r >> 15) & kQ));
  }
}

}  // namespace qvx::crypto::mlkem
