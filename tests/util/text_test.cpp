/*
 * Checks text helpers: trimming of Unicode white space, UTF-8 validation and lossy repair,
 * prefixes that count characters rather than bytes, and hex encoding and decoding.
 */
#include <gtest/gtest.h>

#include "util/hex.hpp"
#include "util/text.hpp"

using namespace qvx::util;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case { std::string_view in, out; };
  // Invalid UTF-8 such as a lone 0xFF byte is kept as it is; only the white space around it is
  // trimmed.
  const Case cases[] = {
      {"  /srv/qc  ", "/srv/qc"},
      {"   ", ""},
      {"\t\n x \r\v\f", "x"},
      {"\u00A0\u2003tok\u3000\u2029", "tok"},
      {"\u200Bzw\u200B", "\u200Bzw\u200B"},  // zero-width space is not white space
      {"a b", "a b"},
      {"\xFF  ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("QVXLKEM1"));
  EXPECT_TRUE(is_valid_utf8("kill-switch \u2014 \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  EXPECT_EQ(utf8_lossy("QVX\xFFKEM"), "QVX\uFFFDKEM");
}

TEST(Text, ShortIdCountsCharacters) {
  // Ids are cut to their first 16 characters, and shorter ids pass through unchanged.
  EXPECT_EQ(short_id("0123456789abcdef0123"), "0123456789abcdef");
  EXPECT_EQ(short_id("abc"), "abc");
  // Each é is two bytes, so taking 2 characters returns 4 bytes.
  EXPECT_EQ(first_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

TEST(Hex, RoundTripAndForms) {
  std::vector<std::uint8_t> b{0x00, 0xAB, 0x7f};
  EXPECT_EQ(to_hex(b), "00ab7f");
  EXPECT_EQ(to_colon_hex(b), "00:ab:7f");
  // Decoding accepts both upper- and lower-case digits, while odd lengths and non-hex characters
  // are rejected.
  EXPECT_EQ(from_hex("00AB7f"), b);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}
