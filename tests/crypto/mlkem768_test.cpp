/*
 * Tests ML-KEM-768. Deterministic keygen, encaps and decaps are compared against JSON vectors, and
 * random keys must round-trip. Tampered ciphertexts must give the implicit-rejection key. The
 * encapsulation-key check must reject coefficients of q or more, and the decapsulation-key check
 * must catch a corrupted hash. The helpers turn hex fields into fixed arrays and edit packed
 * 12-bit coefficients of a key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/mlkem768.hpp"
#include "test_vectors.hpp"
#include "util/hex.hpp"

using namespace qvx::crypto;
namespace kem = qvx::crypto::mlkem768;
using qvx::test::hex_field;
using qvx::util::to_hex;

namespace {

// A size mismatch is recorded as a failure, but up to N bytes are still copied with zero fill, so
// the vector keeps running and reports later mismatches.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

kem::DecapsKey dk_of(const std::vector<std::uint8_t>& v) {
  kem::DecapsKey dk;
  dk.bytes = fixed<kem::decaps_key_size>(v);
  return dk;
}

// Sets 12-bit coefficient `index` of the key's vector t to `value`.
void set_coefficient(kem::EncapsKey& ek, std::size_t index, std::uint16_t value) {
  // Two 12-bit coefficients share three bytes. The even one uses byte 0 and the low nibble of byte
  // 1; the odd one uses the high nibble of byte 1 and byte 2. For example, index 1 set to 3329
  // (0xD01) puts 1 in that high nibble and 0xD0 in byte 2.
  std::uint8_t* b = ek.data() + (index / 2) * 3;
  if (index % 2 == 0) {
    b[0] = static_cast<std::uint8_t>(value);
    b[1] = static_cast<std::uint8_t>((b[1] & 0xF0) | (value >> 8));
  } else {
    b[1] = static_cast<std::uint8_t>((b[1] & 0x0F) | ((value & 0x0F) << 4));
    b[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

}  // namespace

TEST(MlKem768, EveryVector) {
  const auto vectors = qvx::test::load_vectors("mlkem768.json");
  ASSERT_FALSE(vectors.empty());
  for (std::size_t n = 0; n < vectors.size(); ++n) {
    SCOPED_TRACE("vector " + std::to_string(n));
    const auto& v = vectors[n];
    const auto d = fixed<32>(hex_field(v, "d"));
    const auto z = fixed<32>(hex_field(v, "z"));
    const auto m = fixed<32>(hex_field(v, "m"));
    const auto ek_want = hex_field(v, "ek");
    const auto dk_want = hex_field(v, "dk");
    const auto c = fixed<kem::ciphertext_size>(hex_field(v, "c"));
    const auto c_mod = fixed<kem::ciphertext_size>(hex_field(v, "c_modified"));

    kem::EncapsKey ek;
    kem::DecapsKey dk;
    kem::keygen(d, z, ek, dk);
    EXPECT_EQ(to_hex(ek), to_hex(ek_want));
    EXPECT_EQ(to_hex(dk.bytes), to_hex(dk_want));

    const auto enc = kem::encaps(ek, m);
    ASSERT_TRUE(enc);
    EXPECT_EQ(to_hex(enc->ct), to_hex(c));
    EXPECT_EQ(to_hex(enc->key.bytes), v.at("k").get<std::string>());

    // Decapsulate with the vector's own dk rather than the generated one, so decaps is checked
    // even if keygen disagreed.
    const auto given_dk = dk_of(dk_want);
    EXPECT_TRUE(kem::check_decaps_key(given_dk));
    kem::SharedSecret k;
    kem::decaps(given_dk, c, k);
    EXPECT_EQ(to_hex(k.bytes), v.at("k").get<std::string>());
    // The modified ciphertext must give the vector's rejection key, not k.
    kem::decaps(given_dk, c_mod, k);
    EXPECT_EQ(to_hex(k.bytes), v.at("k_modified").get<std::string>());
  }
}

TEST(MlKem768, RandomRoundTripsAgreeAndKeysAreFresh) {
  std::set<std::string> seen_ek;
  for (int i = 0; i < 40; ++i) {
    const auto kp = kem::keygen();
    // No encapsulation key may repeat across the 40 key pairs.
    EXPECT_TRUE(seen_ek.insert(to_hex(kp.ek)).second);
    EXPECT_TRUE(kem::check_encaps_key(kp.ek));
    const auto enc = kem::encaps(kp.ek);
    ASSERT_TRUE(enc);
    kem::SharedSecret k;
    kem::decaps(kp.dk, enc->ct, k);
    EXPECT_EQ(k.bytes, enc->key.bytes);
  }
}

// A changed ciphertext anywhere (u part or v part) yields the implicit-rejection key J(z || c').
TEST(MlKem768, TamperedCiphertextGivesTheRejectionKey) {
  const auto kp = kem::keygen();
  const auto enc = kem::encaps(kp.ek);
  ASSERT_TRUE(enc);
  // z is the last 32 bytes of the decapsulation key.
  const ByteView z(kp.dk.data() + kem::decaps_key_size - 32, 32);
  // Positions 959 and 960 lie on either side of the boundary between the 960-byte u part and the v
  // part.
  for (std::size_t pos : {std::size_t{0}, std::size_t{500}, std::size_t{959}, std::size_t{960},
                          kem::ciphertext_size - 1}) {
    auto bad = enc->ct;
    bad[pos] ^= 0x40;
    kem::SharedSecret k;
    kem::decaps(kp.dk, bad, k);
    std::array<std::uint8_t, 32> rejection;
    // The expected key is computed independently, as SHAKE256 over z followed by the tampered
    // ciphertext.
    shake256(rejection, {z, bad});
    EXPECT_EQ(to_hex(k.bytes), to_hex(rejection)) << "byte " << pos;
    EXPECT_NE(k.bytes, enc->key.bytes);
  }
}

// The modulus check: q - 1 is the largest coefficient an encapsulation key may carry.
TEST(MlKem768, EncapsulationKeyCheckRejectsCoefficientsFromQ) {
  const auto kp = kem::keygen();
  struct Case { std::size_t index; std::uint16_t value; bool ok; };
  // 3329 is q, so 3328 is the largest allowed value and 4095 the largest a 12-bit field can hold.
  // Index 767 is the last of the 768 coefficients, and encaps must refuse exactly the keys the
  // check refuses.
  const Case cases[] = {
      {0, 3328, true}, {0, 3329, false}, {1, 3329, false}, {767, 4095, false},
      {256, 3330, false}, {511, 0, true}, {767, 3328, true},
  };
  for (const auto& c : cases) {
    auto ek = kp.ek;
    set_coefficient(ek, c.index, c.value);
    EXPECT_EQ(kem::check_encaps_key(ek), c.ok) << c.index << "=" << c.value;
    EXPECT_EQ(kem::encaps(ek).has_value(), c.ok) << c.index << "=" << c.value;
  }
  // The seed rho is not checked: any 32 bytes are a valid matrix seed.
  auto ek = kp.ek;
  std::fill(ek.end() - 32, ek.end(), 0xFF);
  EXPECT_TRUE(kem::check_encaps_key(ek));
}

TEST(MlKem768, DecapsulationKeyCheckCatchesACorruptedHash) {
  auto kp = kem::keygen();
  EXPECT_TRUE(kem::check_decaps_key(kp.dk));
  // The 32-byte H(ek) sits just before the final 32-byte z, at decaps_key_size - 64.
  kp.dk.bytes[kem::decaps_key_size - 64] ^= 1;  // first byte of H(ek)
  EXPECT_FALSE(kem::check_decaps_key(kp.dk));
}
