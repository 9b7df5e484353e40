/*
 * Tests the hash module. It covers fixed digests of "abc" for SHA-256 and SHA3-256/384/512,
 * SHAKE128 and SHAKE256 on empty input, the overloads that take a list of parts, and the
 * incremental Xof object. The Xof results must match one-shot output however absorb and squeeze
 * calls are divided.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/hash.hpp"
#include "util/hex.hpp"

using namespace qvx::crypto;
using qvx::util::to_hex;

TEST(Hash, KnownDigestsOfAbc) {
  const auto abc = as_bytes("abc");
  EXPECT_EQ(to_hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha3_256(abc)), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(to_hex(sha3_384(abc)),
            "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b2"
            "98d88cea927ac7f539f1edf228376d25");
  EXPECT_EQ(to_hex(sha3_512(abc)),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

TEST(Hash, PartsHashAsTheirConcatenation) {
  // A list of parts hashes as their concatenation, and an empty part adds nothing.
  EXPECT_EQ(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")}), sha256(as_bytes("abc")));
  EXPECT_EQ(sha3_512({as_bytes("ab"), as_bytes("c")}), sha3_512(as_bytes("abc")));
}

TEST(Hash, ShakeKnownOutputs) {
  std::uint8_t out[32];
  // The output length is the size of the buffer passed, here 32 bytes.
  shake128(out, {});
  EXPECT_EQ(to_hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  shake256(out, {});
  EXPECT_EQ(to_hex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// Squeezing in pieces must continue the output stream, including past the first piece.
TEST(Hash, XofSqueezesInPiecesLikeOneShot) {
  std::vector<std::uint8_t> msg(200);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> whole(600);
  shake128(whole, {msg});
  EXPECT_EQ(to_hex(std::span(whole).first(8)), "0c4234ca1e31801a");
  EXPECT_EQ(to_hex(std::span(whole).last(16)), "e7b012742bb3198b2efc96db188bad82");

  // Each split totals 600 bytes. 168 bytes is the SHAKE128 block rate, so the pieces end on a
  // block boundary, one byte in, or across one, and a zero-length squeeze must change nothing.
  const std::vector<std::vector<std::size_t>> splits = {
      {600}, {504, 96}, {1, 167, 168, 264}, {168, 168, 168, 96}, {300, 0, 1, 299}};
  for (const auto& split : splits) {
    Xof xof(Xof::Kind::shake128);
    xof.absorb(std::span(msg).first(50));
    // Absorbing in two pieces must equal absorbing the whole message once.
    xof.absorb(std::span(msg).subspan(50));
    std::vector<std::uint8_t> got;
    for (std::size_t n : split) {
      std::vector<std::uint8_t> piece(n);
      xof.squeeze(piece);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(got, whole) << "split starting " << split.front();
  }

  // reset() starts a new input; the object is reusable.
  Xof xof(Xof::Kind::shake256);
  xof.absorb(as_bytes("noise"));
  std::uint8_t a[32], b[32];
  xof.squeeze(a);
  // reset drops the absorbed input and the output position, so b must equal SHAKE256 of empty
  // input, the same value as above.
  xof.reset();
  xof.squeeze(b);
  EXPECT_EQ(to_hex(b), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}
