// Sampling and the byte encodings of ML-KEM polynomials.
#include "crypto/mlkem_poly.hpp"

namespace qvx::crypto::mlkem {
namespace {

// x - q when x >= q, for 0 <= x < 2^12, without a branch.
inline std::int16_t cond_sub_q(std::int32_t x) {
  x -= kQ;
  x += (x >> 31) & kQ;
  return static_cast<std::int16_t>(x);
}

// round(x * 2^d / q) mod 2^d for 0 <= x < q. The divisor is a constant, so this compiles to a
// multiplication and shifts: no data-dependent timing.
template <int D>
inline std::uint32_t compress(std::int16_t x) {
  const auto v = static_cast<std::uint32_t>(x);
  return (((v << D) + kQ / 2) / kQ) & ((1u << D) - 1);
}

// round(y * q / 2^d), halves rounded up.
template <int D>
inline std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((y * kQ + (1u << (D - 1))) >> D);
}

}  // namespace

namespace {

// Takes candidates from `bytes` (three bytes give two) into p from index j on; returns the new j.
// While two slots are free, both candidates are stored and the index advances only past the
// accepted ones, which spares the unpredictable branches of rejection sampling.
int take_candidates(Poly& p, int j, std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  for (; pos + 3 <= bytes.size() && j <= kN - 2; pos += 3) {
    const std::uint32_t b0 = bytes[pos], b1 = bytes[pos + 1], b2 = bytes[pos + 2];
    const std::uint32_t d1 = b0 | ((b1 & 0x0F) << 8);
    const std::uint32_t d2 = (b1 >> 4) | (b2 << 4);
    p.c[j] = static_cast<std::int16_t>(d1);
    j += d1 < kQ;
    p.c[j] = static_cast<std::int16_t>(d2);
    j += d2 < kQ;
  }
  for (; pos + 3 <= bytes.size() && j < kN; pos += 3) {
    const std::uint32_t b0 = bytes[pos], b1 = bytes[pos + 1], b2 = bytes[pos + 2];
    const std::uint32_t d1 = b0 | ((b1 & 0x0F) << 8);
    const std::uint32_t d2 = (b1 >> 4) | (b2 << 4);
    if (d1 < kQ) p.c[j++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && j < kN) p.c[j++] = static_cast<std::int16_t>(d2);
  }
  return j;
}

}  // namespace

void sample_ntt(Poly& p, const std::uint8_t (&seed)[34]) {
  // Three SHAKE128 blocks give 336 candidates for 256 slots at an acceptance rate of 0.81:
  // enough for all but about one matrix entry in a hundred. Those continue the same output
  // stream block by block.
  constexpr std::size_t kBlock = 168;
  std::uint8_t buf[3 * kBlock];
  shake128(buf, {seed});
  int j = take_candidates(p, 0, buf);
  if (j == kN) return;
  Xof xof(Xof::Kind::shake128);
  xof.absorb(seed);
  xof.squeeze(buf);  // the part already used
  while (j < kN) {
    xof.squeeze(std::span(buf, kBlock));
    j = take_candidates(p, j, std::span(buf, kBlock));
  }
}

void cbd2(Poly& p, const std::uint8_t* bytes128) {
  // Each byte holds two coefficients, low nibble first; a coefficient is (b0 + b1) - (b2 + b3)
  // of its four bits.
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t b = bytes128[i];
    const std::uint32_t pairs = (b & 0x55) + ((b >> 1) & 0x55);  // bit-pair sums
    const auto lo_x = static_cast<std::int16_t>(pairs & 3);
    const auto lo_y = static_cast<std::int16_t>((pairs >> 2) & 3);
    const auto hi_x = static_cast<std::int16_t>((pairs >> 4) & 3);
    const auto hi_y = static_cast<std::int16_t>((pairs >> 6) & 3);
    p.c[2 * i] = static_cast<std::int16_t>(lo_x - lo_y);
    p.c[2 * i + 1] = static_cast<std::int16_t>(hi_x - hi_y);
  }
}

void encode12(const Poly& p, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto a = static_cast<std::uint16_t>(p.c[2 * i]);
    const auto b = static_cast<std::uint16_t>(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

void decode12(const std::uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    p.c[2 * i] = cond_sub_q(static_cast<std::int32_t>(b0 | ((b1 & 0x0F) << 8)));
    p.c[2 * i + 1] = cond_sub_q(static_cast<std::int32_t>((b1 >> 4) | (b2 << 4)));
  }
}

bool is_canonical12(const std::uint8_t* in) {
  std::uint32_t bad = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    const std::uint32_t a = b0 | ((b1 & 0x0F) << 8);
    const std::uint32_t b = (b1 >> 4) | (b2 << 4);
    // (q - 1 - x) underflows, setting bit 31, exactly when x >= q.
    bad |= (kQ - 1 - a) | (kQ - 1 - b);
  }
  return (bad >> 31) == 0;
}

void compress10(const Poly& p, std::uint8_t* out) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint32_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = compress<10>(p.c[4 * i + j]);
    std::uint8_t* o = out + 5 * i;
    o[0] = static_cast<std::uint8_t>(t[0]);
    o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress10(const std::uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint32_t t0 = b[0] | ((std::uint32_t{b[1]} & 0x03) << 8);
    const std::uint32_t t1 = (b[1] >> 2) | ((std::uint32_t{b[2]} & 0x0F) << 6);
    const std::uint32_t t2 = (b[2] >> 4) | ((std::uint32_t{b[3]} & 0x3F) << 4);
    const std::uint32_t t3 = (b[3] >> 6) | (std::uint32_t{b[4]} << 2);
    p.c[4 * i] = decompress<10>(t0);
    p.c[4 * i + 1] = decompress<10>(t1);
    p.c[4 * i + 2] = decompress<10>(t2);
    p.c[4 * i + 3] = decompress<10>(t3);
  }
}

void compress4(const Poly& p, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i)
    out[i] = static_cast<std::uint8_t>(compress<4>(p.c[2 * i]) | (compress<4>(p.c[2 * i + 1]) << 4));
}

void decompress4(const std::uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = decompress<4>(in[i] & 0x0Fu);
    p.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

void from_msg(const std::uint8_t* msg, Poly& p) {
  for (int i = 0; i < kN; ++i) {
    const auto bit = static_cast<std::int16_t>((msg[i / 8] >> (i % 8)) & 1);
    p.c[i] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
  }
}

void to_msg(const Poly& p, std::uint8_t* msg) {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= compress<1>(p.c[8 * i + j]) << j;
    msg[i] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace qvx::crypto::mlkem
