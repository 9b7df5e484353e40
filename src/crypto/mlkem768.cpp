// ML-KEM-768 from FIPS 203: K-PKE (key generation, encryption, decryption) and the KEM around
// it. Everything lives on the stack; the matrix is sampled one entry at a time and folded
// straight into the inner products.
#include "crypto/mlkem768.hpp"

#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/mlkem_poly.hpp"
#include "crypto/random.hpp"

namespace qvx::crypto::mlkem768 {
namespace {

using mlkem::kK;
using mlkem::Poly;
using mlkem::PolyAcc;

// One polynomial packs 256 coefficients at 12 bits each, which is 384 bytes. Three of them make
// the 1152-byte t of ek and the s of dk.
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPkeKeyBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kU = 320;                          // one compressed polynomial of u
constexpr std::size_t kVOffset = kK * kU;                // 960
constexpr std::size_t kEkOffset = kPkeKeyBytes;          // ek inside dk
// dk is laid out as s (bytes 0 to 1151), ek (1152 to 2335), H(ek) (2336 to 2367) and z (2368 to
// 2399). The asserts below tie these sums to the public sizes.
constexpr std::size_t kHOffset = kEkOffset + encaps_key_size;
constexpr std::size_t kZOffset = kHOffset + 32;
static_assert(kVOffset + 128 == ciphertext_size);
static_assert(kZOffset + 32 == decaps_key_size);
static_assert(kPkeKeyBytes + 32 == encaps_key_size);

struct PolyVec {
  Poly p[kK];
};

// Overwrites a secret polynomial vector before its stack space is released.
template <class T>
void wipe_obj(T& obj) {
  wipe(std::span(reinterpret_cast<std::uint8_t*>(&obj), sizeof obj));
}

// Sample from PRF_2(seed, n) = SHAKE256(seed || n, 128 bytes) with CBD_2.
void sample_noise(Poly& p, const std::uint8_t* seed32, std::uint8_t n) {
  std::uint8_t buf[128];
  shake256(buf, {ByteView(seed32, 32), ByteView(&n, 1)});
  mlkem::cbd2(p, buf);
  wipe(buf);
}

// out_i = sum_j A[i][j] o v_j, or with the transpose A[j][i] when `transposed`, where
// A[i][j] = SampleNTT(rho || j || i). Results carry the 2^-16 factor of acc_finish.
void matrix_mul(PolyVec& out, const std::uint8_t* rho, const PolyVec& v, bool transposed) {
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  Poly a;
  PolyAcc acc;
  for (int i = 0; i < kK; ++i) {
    mlkem::acc_zero(acc);
    for (int j = 0; j < kK; ++j) {
      // rho || j || i addresses A[i][j]. Swapping the two index bytes reads A[j][i], so the
      // transpose needs no stored matrix and only one entry is live at a time.
      seed[32] = static_cast<std::uint8_t>(transposed ? i : j);
      seed[33] = static_cast<std::uint8_t>(transposed ? j : i);
      mlkem::sample_ntt(a, seed);
      mlkem::mul_acc(acc, a, v.p[j]);
    }
    mlkem::acc_finish(acc, out.p[i]);
  }
}

void pke_keygen(Seed d, std::uint8_t* ek, std::uint8_t* dk_pke) {
  const std::uint8_t rank = kK;
  Secret<64> g;
  // G(d || 3): appending the rank byte gives 64 bytes, which split into the public seed rho and
  // the secret noise seed sigma.
  g.bytes = sha3_512({d, ByteView(&rank, 1)});
  const std::uint8_t* rho = g.data();
  const std::uint8_t* sigma = g.data() + 32;

  PolyVec s, e, t;
  for (int i = 0; i < kK; ++i) sample_noise(s.p[i], sigma, static_cast<std::uint8_t>(i));
  // The nonces continue after s, so s takes 0 to 2 and e takes 3 to 5 from the same sigma. A
  // repeated nonce would repeat the polynomial.
  for (int i = 0; i < kK; ++i) sample_noise(e.p[i], sigma, static_cast<std::uint8_t>(kK + i));
  for (int i = 0; i < kK; ++i) {
    mlkem::ntt(s.p[i]);
    mlkem::ntt(e.p[i]);
  }
  // t-hat = A-hat o s-hat stays in the NTT domain, as does e-hat, so the noise is added there. ek
  // and dk both store NTT-form vectors.
  matrix_mul(t, rho, s, false);
  for (int i = 0; i < kK; ++i) {
    mlkem::to_plain(t.p[i]);
    mlkem::add(t.p[i], e.p[i]);
    mlkem::canonical(t.p[i]);
    mlkem::encode12(t.p[i], ek + i * kPolyBytes);
    mlkem::canonical(s.p[i]);
    mlkem::encode12(s.p[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeyBytes, rho, 32);
  wipe_obj(s);
  wipe_obj(e);
}

void pke_encrypt(const std::uint8_t* ek, const std::uint8_t* m, const std::uint8_t* r,
                 std::uint8_t* ct) {
  PolyVec t, y, e1, u;
  Poly e2, v, mu;
  for (int i = 0; i < kK; ++i) mlkem::decode12(ek + i * kPolyBytes, t.p[i]);
  const std::uint8_t* rho = ek + kPkeKeyBytes;

  for (int i = 0; i < kK; ++i) sample_noise(y.p[i], r, static_cast<std::uint8_t>(i));
  for (int i = 0; i < kK; ++i) sample_noise(e1.p[i], r, static_cast<std::uint8_t>(kK + i));
  // e2 takes nonce 6, the next one after y and e1.
  sample_noise(e2, r, 2 * kK);
  for (int i = 0; i < kK; ++i) mlkem::ntt(y.p[i]);

  matrix_mul(u, rho, y, true);
  for (int i = 0; i < kK; ++i) {
    mlkem::inv_ntt(u.p[i]);
    mlkem::add(u.p[i], e1.p[i]);
    mlkem::canonical(u.p[i]);
    mlkem::compress10(u.p[i], ct + i * kU);
  }

  PolyAcc acc;
  mlkem::acc_zero(acc);
  // v = t^T y is summed in the NTT domain and brought back by inv_ntt before the plain-domain
  // noise and message are added.
  for (int j = 0; j < kK; ++j) mlkem::mul_acc(acc, t.p[j], y.p[j]);
  mlkem::acc_finish(acc, v);
  mlkem::inv_ntt(v);
  mlkem::add(v, e2);
  // Each message bit becomes 0 or (q+1)/2.
  mlkem::from_msg(m, mu);
  mlkem::add(v, mu);
  mlkem::canonical(v);
  mlkem::compress4(v, ct + kVOffset);

  wipe_obj(y);
  wipe_obj(e1);
  wipe_obj(e2);
  wipe_obj(mu);
  wipe_obj(v);
  wipe_obj(acc);
}

void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ct, std::uint8_t* m) {
  PolyVec u, s;
  Poly w, v;
  for (int i = 0; i < kK; ++i) {
    mlkem::decompress10(ct + i * kU, u.p[i]);
    mlkem::ntt(u.p[i]);
    mlkem::decode12(dk_pke + i * kPolyBytes, s.p[i]);
  }
  PolyAcc acc;
  mlkem::acc_zero(acc);
  for (int j = 0; j < kK; ++j) mlkem::mul_acc(acc, s.p[j], u.p[j]);
  mlkem::acc_finish(acc, w);
  mlkem::inv_ntt(w);
  mlkem::decompress4(ct + kVOffset, v);
  // v - s^T u leaves the message term plus small noise. to_msg rounds each coefficient to one bit:
  // coefficients near (q+1)/2 give 1 and those near 0 give 0.
  mlkem::sub(v, w);
  mlkem::canonical(v);
  mlkem::to_msg(v, m);
  wipe_obj(s);
  wipe_obj(w);
  wipe_obj(v);
  wipe_obj(acc);
}

// All-ones when the buffers differ, zero when equal; the optimiser cannot see through the
// barrier, so the select below stays free of branches.
std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // diff is nonzero exactly when some byte differs, and it fits in 8 bits, so 0u - diff sets bit
  // 31 only then. For example, diff = 5 gives 0xFFFFFFFB and ne = 1, while diff = 0 gives ne = 0.
  std::uint32_t ne = (0u - diff) >> 31;
  __asm__("" : "+r"(ne));
  // 0u - 1 is all ones, which truncates to 0xFF; 0u - 0 stays 0.
  return static_cast<std::uint8_t>(0u - ne);
}

}  // namespace

void keygen(Seed d, Seed z, EncapsKey& ek, DecapsKey& dk) {
  pke_keygen(d, ek.data(), dk.data());
  // dk = dk_pke || ek || H(ek) || z, the layout that check_decaps_key and decaps read back.
  std::memcpy(dk.data() + kEkOffset, ek.data(), encaps_key_size);
  const auto h = sha3_256(ek);
  std::memcpy(dk.data() + kHOffset, h.data(), 32);
  std::memcpy(dk.data() + kZOffset, z.data(), 32);
}

KeyPair keygen() {
  Secret<2 * seed_size> dz;  // d then z, in one draw from the kernel
  random_bytes(dz);
  KeyPair kp;
  keygen(Seed(dz.data(), seed_size), Seed(dz.data() + seed_size, seed_size), kp.ek, kp.dk);
  return kp;
}

bool check_encaps_key(std::span<const std::uint8_t, encaps_key_size> ek) {
  bool ok = true;
  // Using &= rather than && checks all three polynomials whatever the earlier ones gave.
  for (int i = 0; i < kK; ++i) ok &= mlkem::is_canonical12(ek.data() + i * kPolyBytes);
  return ok;
}

bool check_decaps_key(const DecapsKey& dk) {
  const auto h = sha3_256(ByteView(dk.data() + kEkOffset, encaps_key_size));
  return std::memcmp(h.data(), dk.data() + kHOffset, 32) == 0;
}

std::optional<Encapsulation> encaps(std::span<const std::uint8_t, encaps_key_size> ek, Seed m) {
  if (!check_encaps_key(ek)) return std::nullopt;
  const auto h = sha3_256(ek);
  Secret<64> g;
  // (K, r) = G(m || H(ek)): the first 32 bytes become the shared key and the last 32 seed the
  // encryption noise.
  g.bytes = sha3_512({m, h});
  Encapsulation out;
  std::memcpy(out.key.data(), g.data(), 32);
  pke_encrypt(ek.data(), m.data(), g.data() + 32, out.ct.data());
  return out;
}

std::optional<Encapsulation> encaps(std::span<const std::uint8_t, encaps_key_size> ek) {
  Secret<seed_size> m;
  random_bytes(m);
  return encaps(ek, m);
}

void decaps(const DecapsKey& dk, std::span<const std::uint8_t, ciphertext_size> ct,
            SharedSecret& key) {
  const std::uint8_t* ek = dk.data() + kEkOffset;
  Secret<32> m;
  pke_decrypt(dk.data(), ct.data(), m.data());
  Secret<64> g;
  g.bytes = sha3_512({m, ByteView(dk.data() + kHOffset, 32)});
  SharedSecret rejected;
  // J(z || c) is computed on every call, so the work done does not depend on whether c re-encrypts
  // correctly.
  shake256(rejected.bytes, {ByteView(dk.data() + kZOffset, 32), ct});
  Ciphertext again;
  // Re-encrypting m' with its derived r must reproduce ct byte for byte for the ciphertext to be
  // accepted.
  pke_encrypt(ek, m.data(), g.data() + 32, again.data());
  const std::uint8_t reject = differ_mask(ct.data(), again.data(), ciphertext_size);
  for (std::size_t i = 0; i < shared_secret_size; ++i)
    key.bytes[i] = static_cast<std::uint8_t>(g.bytes[i] ^ (reject & (g.bytes[i] ^ rejected.bytes[i])));
  wipe(again);  // when it differs from ct it is a function of the secret m'
}

}  // namespace qvx::crypto::mlkem768
