#pragma once
// Internal to the crypto library: the ring arithmetic of ML-KEM (Z_q[X]/(X^256 + 1), q = 3329)
// with the number-theoretic transform, sampling and the byte encodings.
//
// Coefficients are int16 and not always fully reduced; each function states the range it
// accepts and returns. Products go through Montgomery reduction (R = 2^16) and sums through
// Barrett reduction, both branch-free, so nothing here depends on secret values in its control
// flow or memory accesses. The one exception is sample_ntt, whose input (the matrix seed) is
// public.
#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/hash.hpp"

namespace qvx::crypto::mlkem {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 3;  // module rank of ML-KEM-768

struct alignas(32) Poly {
  std::array<std::int16_t, kN> c;
};

// Sums of basecase products over a vector of polynomials, kept wide so that one Montgomery
// reduction per coefficient finishes the whole inner product.
struct alignas(32) PolyAcc {
  std::array<std::int32_t, kN> c;
};

// Forward transform in place. Accepts |c| < q; returns |c| <= (q-1)/2.
void ntt(Poly& p);

// Inverse transform in place, also removing the 2^-16 factor left by mul_acc/finish: for an
// input equal to x * 2^-16 it returns x. Accepts |c| < q; returns |c| < q.
void inv_ntt(Poly& p);

// acc = 0, then acc += a o b for each pair; finish() yields (sum) * 2^-16 with |c| < q.
// Accepts a with 0 <= c < q and b with |c| < q.
void acc_zero(PolyAcc& acc);
void mul_acc(PolyAcc& acc, const Poly& a, const Poly& b);
void acc_finish(const PolyAcc& acc, Poly& out);

// Multiplies by 2^16 (undoes the factor acc_finish leaves). Accepts |c| < 2^15; returns |c| < q.
void to_plain(Poly& p);

void add(Poly& a, const Poly& b);  // a += b without reduction
void sub(Poly& a, const Poly& b);  // a -= b without reduction

// Brings every coefficient to 0 <= c < q. Accepts any int16.
void canonical(Poly& p);

// Rejection sampling of a uniform NTT-domain polynomial from SHAKE128(seed34). Output 0 <= c < q.
void sample_ntt(Poly& p, const std::uint8_t (&seed)[34]);

// Centered binomial distribution with eta = 2 from 128 bytes of PRF output. Output |c| <= 2.
void cbd2(Poly& p, const std::uint8_t* bytes128);

// 12-bit encoding of a canonical polynomial (384 bytes).
void encode12(const Poly& p, std::uint8_t* out384);
// Inverse of encode12, reducing each 12-bit value modulo q.
void decode12(const std::uint8_t* in384, Poly& p);
// True when every 12-bit value is below q, i.e. decode12 followed by encode12 is the identity.
bool is_canonical12(const std::uint8_t* in384);

// Compress_d then ByteEncode_d for d = 10 (320 bytes) and d = 4 (128 bytes). Input canonical.
void compress10(const Poly& p, std::uint8_t* out320);
void compress4(const Poly& p, std::uint8_t* out128);
// ByteDecode_d then Decompress_d. Output 0 <= c < q.
void decompress10(const std::uint8_t* in320, Poly& p);
void decompress4(const std::uint8_t* in128, Poly& p);

// Message bits to coefficients 0 or (q+1)/2, and back with Compress_1 (input canonical).
void from_msg(const std::uint8_t* msg32, Poly& p);
void to_msg(const Poly& p, std::uint8_t* msg32);

}  // namespace qvx::crypto::mlkem
