/*
 * Tests the AES-256-GCM wrapper. AesGcmSealer writes ciphertext followed by a gcm_tag_size tag
 * into one output buffer. AesGcmOpener takes the ciphertext and tag separately, decrypts in place,
 * and on any mismatch returns false and zeroes the text. The tests use published vectors, one key
 * object reused across many nonces including in-place sealing, and every single-bit change.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/aes_gcm.hpp"
#include "util/hex.hpp"

using namespace qvx::crypto;
using qvx::util::from_hex;
using qvx::util::to_hex;

namespace {

// Dereferenced without a check; every input in this file is fixed valid hex.
std::vector<std::uint8_t> hex(std::string_view s) { return *from_hex(s); }

// The sealer and opener take fixed-size arrays, so the decoded hex is copied into one.
std::array<std::uint8_t, 32> key_of(std::string_view s) {
  std::array<std::uint8_t, 32> k{};
  const auto b = hex(s);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::array<std::uint8_t, 12> nonce_of(std::string_view s) {
  std::array<std::uint8_t, 12> n{};
  const auto b = hex(s);
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

}  // namespace

// Published AES-256-GCM cases without associated data (zero key; and the 64-byte message).
TEST(AesGcm, KnownAnswers) {
  struct Case { std::string_view key, nonce, pt, sealed; };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    const auto key = key_of(c.key);
    const auto nonce = nonce_of(c.nonce);
    const auto pt = hex(c.pt);
    AesGcmSealer sealer(key);
    // Sized as plaintext plus tag. The 64-byte message gives 80 bytes, or 160 hex characters, and
    // the empty plaintext gives the tag alone.
    std::vector<std::uint8_t> out(pt.size() + gcm_tag_size);
    sealer.seal(nonce, pt, out);
    EXPECT_EQ(to_hex(out), c.sealed);

    AesGcmOpener opener(key);
    // Split the sealed output back into ciphertext, which is opened in place, and the separate
    // tag.
    std::vector<std::uint8_t> text(out.begin(), out.end() - gcm_tag_size);
    std::array<std::uint8_t, 16> tag;
    std::copy(out.end() - gcm_tag_size, out.end(), tag.begin());
    ASSERT_TRUE(opener.open(nonce, text, tag));
    EXPECT_EQ(text, pt);
  }
}

// One prepared key serves many messages; a key object never leaks state between them.
TEST(AesGcm, PreparedKeyReusedAcrossNoncesAndInPlace) {
  const auto key = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  AesGcmSealer sealer(key);
  AesGcmOpener opener(key);
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 12> nonce{};
    nonce[0] = static_cast<std::uint8_t>(i);
    // The length i*37 runs from 0 to 1813 bytes, covering the empty message and multi-block
    // messages. Every byte equals i, so each round's content differs.
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(i * 37), static_cast<std::uint8_t>(i));
    const auto original = msg;
    msg.resize(msg.size() + gcm_tag_size);
    // The input is the first original.size() bytes of msg and the output is all of msg, so
    // plaintext and ciphertext start at the same address.
    sealer.seal(nonce, std::span(msg).first(original.size()), msg);  // in place
    std::array<std::uint8_t, 16> tag;
    std::copy(msg.end() - gcm_tag_size, msg.end(), tag.begin());
    // Drop the tag so msg holds exactly the ciphertext for open.
    msg.resize(original.size());
    ASSERT_TRUE(opener.open(nonce, msg, tag)) << i;
    EXPECT_EQ(msg, original);
  }
}

TEST(AesGcm, AnyChangeFailsAndWipesTheBuffer) {
  const auto key = key_of("1111111111111111111111111111111111111111111111111111111111111111");
  const auto nonce = nonce_of("0102030405060708090a0b0c");
  const std::vector<std::uint8_t> pt = {'r', 'e', 'l', 'a', 'y'};
  AesGcmSealer sealer(key);
  std::vector<std::uint8_t> sealed(pt.size() + gcm_tag_size);
  sealer.seal(nonce, pt, sealed);

  AesGcmOpener opener(key);
  // Five ciphertext bytes plus a 16-byte tag give 168 bit positions, and each flip must fail
  // authentication.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    auto bad = sealed;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::vector<std::uint8_t> text(bad.begin(), bad.end() - gcm_tag_size);
    std::array<std::uint8_t, 16> tag;
    std::copy(bad.end() - gcm_tag_size, bad.end(), tag.begin());
    EXPECT_FALSE(opener.open(nonce, text, tag)) << "bit " << bit;
    // A failed open must leave zeros, never unauthenticated plaintext.
    EXPECT_EQ(text, std::vector<std::uint8_t>(pt.size(), 0)) << "bit " << bit;
  }
  // The opener still works after failures, and a different key or nonce fails.
  std::vector<std::uint8_t> text(sealed.begin(), sealed.end() - gcm_tag_size);
  std::array<std::uint8_t, 16> tag;
  std::copy(sealed.end() - gcm_tag_size, sealed.end(), tag.begin());
  auto other_nonce = nonce;
  other_nonce[11] ^= 1;
  // Work on a copy, because a failed open wipes its buffer and text is needed intact for the final
  // open.
  auto copy = text;
  EXPECT_FALSE(opener.open(other_nonce, copy, tag));
  auto other_key = key;
  other_key[0] ^= 1;
  AesGcmOpener wrong(other_key);
  copy = text;
  EXPECT_FALSE(wrong.open(nonce, copy, tag));
  // The same opener, after all the failures above, still authenticates the untouched message.
  ASSERT_TRUE(opener.open(nonce, text, tag));
  EXPECT_EQ(text, pt);
}
