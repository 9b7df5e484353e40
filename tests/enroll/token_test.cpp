// Token text → EnrollToken, the checks made before any network step, and the relay endpoint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "client/enroll/base64url.hpp"
#include "client/enroll/ca_pin.hpp"
#include "client/enroll/http_status.hpp"
#include "client/enroll/token.hpp"
#include "enroll/token_text.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace qvx::client::enroll;
using qvx::testing::b64url;
using qvx::testing::TempDir;

namespace {

// The same digest is used as both ca_fp and bind_fp, so the binding tests can compare exact and
// case-changed copies of one value.
const std::string kFp = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The object form with every member, including the optional tenant and bind_fp. fmt::format needs
// doubled braces for the literal JSON braces, and each {} is filled with kFp.
const std::string kFull = fmt::format(
    R"({{"v":1,"hub_mesh":"10.1.2.3:443","hub_api":"https://hub.example:8443","ca_fp":"{}","secret":"s3cret",)"
    R"("tenant":"acme","exp":4102444800,"nonce":"n-1","bind_fp":"{}"}})",
    kFp, kFp);

// Converts the decoded bytes to a string, so EXPECT_EQ can compare them with literals and print
// them on failure.
std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// Example: 'Q' is index 16 (010000), so "QQ" gives 12 bits, of which the first 8 are 01000001 =
// 'A' and the leftover 4 bits are zero. In "QR", 'R' (17) leaves leftover bits 0001, which is why
// it is rejected as an invalid last symbol.
TEST(Base64Url, DecoderTable) {
  struct Case {
    std::string in;
    std::string out;    // decoded bytes when err is empty
    std::string err;
  };
  // '+' and '/' (bytes 43 and 47) are rejected because the alphabet uses '-' and '_' in their
  // place. "_-8" gives 111111 111110 111100, which is 0xff, 0xef and two zero bits. Padding '=' is
  // never accepted.
  const Case cases[] = {
      {"", "", ""},
      {"QQ", "A", ""},
      {"QUI", "AB", ""},
      {"QUJD", "ABC", ""},
      {"_-8", "\xff\xef", ""},
      {"QR", "", "Invalid last symbol 82, offset 1."},
      {"QUK", "", "Invalid last symbol 75, offset 2."},
      {"Q", "", "Encoded text cannot have a 6-bit remainder."},
      {"QUJDQ", "", "Encoded text cannot have a 6-bit remainder."},
      {"QU+D", "", "Invalid byte 43, offset 2."},
      {"QU/D", "", "Invalid byte 47, offset 2."},
      {" QQ", "", "Invalid byte 32, offset 0."},
      {"QQ==", "", "Invalid padding"},
      {"QUI=", "", "Invalid padding"},
      {"Q===", "", "Invalid byte 61, offset 1."},
      {"QQ=A", "", "Invalid byte 61, offset 2."},
      {"QUJD====", "", "Invalid byte 61, offset 4."},
      // The first bad byte wins over a bad length or padding later on.
      {"Q+Q==", "", "Invalid byte 43, offset 1."},
  };
  // ASSERT_TRUE stops the test before *r is read from a failed result. Streaming c.in names the
  // failing row.
  for (const auto& c : cases) {
    auto r = decode_base64url(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(bytes_of(*r), c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.err) << c.in;
    }
  }
}

// The array form is positional in field order: v, hub_mesh, hub_api, ca_fp, secret, tenant, exp,
// nonce, bind_fp. It must decode to a token equal to the one from the object form.
TEST(EnrollToken, ObjectAndArrayFormsDecode) {
  auto full = decode_enroll_token(b64url(kFull));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->v, 1);
  EXPECT_EQ(full->hub_mesh, "10.1.2.3:443");
  EXPECT_EQ(full->hub_api, "https://hub.example:8443");
  EXPECT_EQ(full->ca_fp, kFp);
  EXPECT_EQ(full->secret, "s3cret");
  EXPECT_EQ(full->tenant, "acme");
  EXPECT_EQ(full->exp, 4102444800u);
  EXPECT_EQ(full->nonce, "n-1");
  EXPECT_EQ(full->bind_fp, kFp);

  const std::string array9 = fmt::format(
      R"([1,"10.1.2.3:443","https://hub.example:8443","{}","s3cret","acme",4102444800,"n-1","{}"])", kFp, kFp);
  auto from_array = decode_enroll_token(b64url(array9));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *full);

  // Optional members absent, null, or left off the array: no tenant, no binding.
  const std::string minimal[] = {
      R"({"v":2,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":5,"nonce":"n"})",
      R"({"v":2,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","tenant":null,"exp":5,"nonce":"n","bind_fp":null})",
      R"({"v":2,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":5,"nonce":"n","extra":[1,{"x":2}],"extra":3})",
      R"([2,"h:1","u","c","s",null,5,"n"])",
      R"([2,"h:1","u","c","s",null,5,"n",null])",
      " \n{\"v\":2,\"hub_mesh\":\"h:1\",\"hub_api\":\"u\",\"ca_fp\":\"c\",\"secret\":\"s\",\"exp\":5,\"nonce\":\"n\"}\n\t ",
  };
  // Version 2 is accepted. Unknown members are ignored even when repeated, and an 8-element array
  // leaves bind_fp unset. Whitespace around the JSON is allowed.
  for (const auto& payload : minimal) {
    auto t = decode_enroll_token(b64url(payload));
    ASSERT_TRUE(t) << payload << ": " << t.error();
    EXPECT_EQ(t->v, 2);
    EXPECT_EQ(t->exp, 5u);
    EXPECT_EQ(t->tenant, std::nullopt) << payload;
    EXPECT_EQ(t->bind_fp, std::nullopt) << payload;
  }
}

TEST(EnrollToken, WorkingCopyIgnoresSpacesAndTrailingPeriods) {
  std::string bare = b64url(kFull);
  auto expected = decode_enroll_token(bare);
  ASSERT_TRUE(expected);
  // Surrounding whitespace and any run of trailing periods decode to the same token as the bare
  // text.
  for (const std::string& text : {"  " + bare + " \n", bare + ".", bare + "...", "\t" + bare + "..\n"}) {
    auto t = decode_enroll_token(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(*t, *expected);
  }
  EXPECT_EQ(token_working_copy(" abc.. "), "abc");
  // Whitespace is trimmed first and trailing periods stripped second, with no trim afterwards. So
  // "abc. ." keeps the space that the removed period exposed.
  EXPECT_EQ(token_working_copy("abc. ."), "abc. ");
}

// Each decoder reason gets the prefix "invalid enrollment token encoding: ". Empty text decodes to
// zero bytes without error, so its failure comes from the JSON parser under the payload prefix
// instead.
TEST(EnrollToken, EncodingErrorsCarryTheDecoderReason) {
  std::string bare = b64url(kFull);
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"ab+c", "invalid enrollment token encoding: Invalid byte 43, offset 2."},
      {"ab/c", "invalid enrollment token encoding: Invalid byte 47, offset 2."},
      {"QQ==", "invalid enrollment token encoding: Invalid padding"},
      {"QUJDQ", "invalid enrollment token encoding: Encoded text cannot have a 6-bit remainder."},
      {"QR", "invalid enrollment token encoding: Invalid last symbol 82, offset 1."},
      {"", "invalid enrollment token payload: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto t = decode_enroll_token(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.err);
  }
}

// v must fit u8 (0–255) and exp must fit u64, where 18446744073709551616 is one past the u64
// maximum. Floats such as 1.5 or 1e3 are type errors, not range errors. Arrays of 0, 7 or 10
// elements are rejected, as are a top-level string, trailing text and a truncated object.
TEST(EnrollToken, PayloadErrorsName) {
  // Every required member except v, so each case changes v or appends one member.
  const std::string base = R"("hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":5,"nonce":"n")";
  struct Case {
    std::string payload;
    std::string err_start;  // the payload reason up to its position
  };
  const Case cases[] = {
      {R"({"v":1,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":5})", "missing field `nonce`"},
      {R"({"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":5})", "missing field `v`"},
      {R"({"v":1,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","nonce":"n"})", "missing field `exp`"},
      {R"({"v":1,"hub_api":"u","ca_fp":"c","secret":"s","exp":5,"nonce":"n"})", "missing field `hub_mesh`"},
      {"{\"v\":1," + base + R"(,"hub_api":"again"})", "duplicate field `hub_api`"},
      {"{\"v\":1," + base + R"(,"tenant":null,"tenant":"t"})", "duplicate field `tenant`"},
      {"{\"v\":256," + base + "}", "invalid value: integer `256`, expected u8"},
      {"{\"v\":-1," + base + "}", "invalid value: integer `-1`, expected u8"},
      {"{\"v\":1.5," + base + "}", "invalid type: floating point `1.5`, expected u8"},
      {"{\"v\":\"1\"," + base + "}", "invalid type: string \"1\", expected u8"},
      {R"({"v":1,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":-5,"nonce":"n"})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"v":1,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":18446744073709551616,"nonce":"n"})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"v":1,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":1e3,"nonce":"n"})",
       "invalid type: floating point `1e3`, expected u64"},
      {R"({"v":1,"hub_mesh":5,"hub_api":"u","ca_fp":"c","secret":"s","exp":5,"nonce":"n"})",
       "invalid type: integer `5`, expected a string"},
      {"{\"v\":1," + base + R"(,"tenant":7})", "invalid type: integer `7`, expected a string"},
      {"{\"v\":1," + base + R"(,"bind_fp":false})", "invalid type: boolean `false`, expected a string"},
      {R"([1,"h:1","u","c","s",null,5])", "invalid length 7, expected struct EnrollToken with 9 elements"},
      {R"([])", "invalid length 0, expected struct EnrollToken with 9 elements"},
      {R"([1,"h:1","u","c","s",null,5,"n",null,"x"])", "invalid length 10, expected struct EnrollToken with 9 elements"},
      {R"([1,"h:1","u","c","s",null,"5","n"])", "invalid type: string \"5\", expected u64"},
      {R"("token")", "invalid type: string \"token\", expected struct EnrollToken"},
      {"{\"v\":1," + base + "} x", "trailing characters"},
      {"{\"v\":1," + base, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto t = decode_enroll_token(b64url(c.payload));
    ASSERT_FALSE(t) << c.payload;
    // Only the prefix up to the column is compared, since columns differ per payload. substr
    // returns the whole error when it is shorter than the prefix.
    const std::string prefix = "invalid enrollment token payload: " + c.err_start + " at line 1 column ";
    EXPECT_EQ(t.error().substr(0, prefix.size()), prefix) << c.payload << "\n" << t.error();
  }
  // The position of a missing field is the end of the object.
  const std::string no_nonce = R"({"v":1,"hub_mesh":"h:1","hub_api":"u","ca_fp":"c","secret":"s","exp":5})";
  // The closing brace is the payload's last character, so with 1-based columns its column equals
  // the payload length.
  EXPECT_EQ(decode_enroll_token(b64url(no_nonce)).error(),
            fmt::format("invalid enrollment token payload: missing field `nonce` at line 1 column {}", no_nonce.size()));
}

// A readable UTF-8 file yields its contents with surrounding whitespace trimmed. Any other
// argument is returned as given apart from trimming, and trailing periods are left for
// token_working_copy to strip.
TEST(EnrollToken, ReadFromFileOrArgument) {
  TempDir d;
  std::string bare = b64url(kFull);
  auto file = d / "token.txt";
  ASSERT_TRUE(qvx::util::write_file(file, "\n  " + bare + "\n", 0600));
  EXPECT_EQ(read_token_text(file.string()), bare);
  EXPECT_EQ(read_token_text("  " + bare + "..\n"), bare + "..");
  // A file that is not UTF-8 text, a directory and a missing path all fall back to the argument.
  auto binary = d / "binary";
  // The bytes 0xff 0xfe are not valid UTF-8, so the path itself comes back as the token text.
  ASSERT_TRUE(qvx::util::write_file(binary, "\xff\xfe", 0600));
  EXPECT_EQ(read_token_text(binary.string()), binary.string());
  EXPECT_EQ(read_token_text(d.path().string()), d.path().string());
  EXPECT_EQ(read_token_text((d / "missing").string()), (d / "missing").string());
}

// A token is valid only while now < exp. At now == exp it has already expired, and the error shows
// both values.
TEST(EnrollToken, ExpiryIsTheFirstSecondNoLongerValid) {
  EnrollToken t;
  t.exp = 1700000000;
  EXPECT_TRUE(check_token_expiry(t, 1699999999));
  auto at = check_token_expiry(t, 1700000000);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(), "enrollment token expired at 1700000000 (now 1700000000)");
  EXPECT_EQ(check_token_expiry(t, 1800000000).error(), "enrollment token expired at 1700000000 (now 1800000000)");
}

TEST(EnrollToken, CsrBindingIsExact) {
  EnrollToken t;
  // A token without bind_fp accepts the local fingerprint passed here.
  EXPECT_TRUE(check_csr_binding(t, kFp, "/d/node.csr"));
  t.bind_fp = kFp;
  EXPECT_TRUE(check_csr_binding(t, kFp, "/d/node.csr"));
  std::string upper = kFp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  t.bind_fp = upper;
  // The comparison is case-sensitive. The error shows the first 16 characters of each fingerprint
  // and inserts the CSR path verbatim, spaces included.
  auto r = check_csr_binding(t, kFp, "/state dir/node.csr");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "this token is bound to a different CSR (token 9F86D081884C7D65, local 9f86d081884c7d65) — regenerate the "
            "token with --bind-csr /state dir/node.csr");
  t.bind_fp = "abc";
  // Values shorter than 16 characters, including an empty local fingerprint, appear whole.
  EXPECT_EQ(check_csr_binding(t, "", "x").error(),
            "this token is bound to a different CSR (token abc, local ) — regenerate the token with --bind-csr x");
}

// The host is kept and its port replaced with the relay port, after trimming whitespace. The split
// is at the last colon, so "a:b" stays the host, and bracketed IPv6 is normalised. The port must
// be 0–65535, with at most one leading '+' and no inner spaces. A bracketed host with no port is
// reported as an invalid port.
TEST(RelayEndpoint, Table) {
  struct Case {
    std::string mesh;
    std::uint16_t port;
    std::string out;  // the endpoint, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"10.1.2.3:443", 8890, "10.1.2.3:8890", true},
      {"mesh-hub:7443", 8890, "mesh-hub:8890", true},
      {"[fd00::1]:443", 8890, "[fd00::1]:8890", true},
      {"[fd00:0:0::1]:443", 9443, "[fd00::1]:9443", true},
      {"  10.1.2.3:443 \n", 9443, "10.1.2.3:9443", true},
      {"mesh-hub:+443", 8890, "mesh-hub:8890", true},
      {"mesh-hub:0", 0, "mesh-hub:0", true},
      {"a:b:443", 8890, "a:b:8890", true},
      {"mesh-hub", 8890, "hub_mesh 'mesh-hub' is not host:port", false},
      {"mesh-hub:", 8890, "hub_mesh 'mesh-hub:' has an invalid port", false},
      {"mesh-hub:70000", 8890, "hub_mesh 'mesh-hub:70000' has an invalid port", false},
      {"mesh-hub:-1", 8890, "hub_mesh 'mesh-hub:-1' has an invalid port", false},
      {"mesh-hub:++1", 8890, "hub_mesh 'mesh-hub:++1' has an invalid port", false},
      {"mesh-hub: 1", 8890, "hub_mesh 'mesh-hub: 1' has an invalid port", false},
      {"[fd00::1]", 8890, "hub_mesh '[fd00::1]' has an invalid port", false},
      {"", 8890, "token has an empty hub_mesh", false},
      {" \t\n", 8890, "token has an empty hub_mesh", false},
  };
  for (const auto& c : cases) {
    auto r = relay_endpoint(c.mesh, c.port);
    ASSERT_EQ(r.has_value(), c.ok) << c.mesh;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.mesh;
  }
}

// relay_port reads QUORVEX_RELAY_PORT as plain decimal 0–65535 with an optional single '+'. An
// unset variable, and any value with whitespace, a '-', a hex prefix or nothing but '+', falls
// back to 8890.
TEST(RelayEndpoint, PortFromEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    std::uint16_t port;
  };
  const Case cases[] = {{nullptr, 8890}, {"9443", 9443},  {"+9443", 9443}, {"0", 0},        {"65535", 65535},
                        {"65536", 8890}, {"abc", 8890},   {" 9443", 8890}, {"9443 ", 8890}, {"", 8890},
                        {"+", 8890},     {"-1", 8890},    {"0x10", 8890}};
  for (const auto& c : cases) {
    if (c.env) ::setenv("QUORVEX_RELAY_PORT", c.env, 1);
    else ::unsetenv("QUORVEX_RELAY_PORT");
    EXPECT_EQ(relay_port(), c.port) << (c.env ? c.env : "(unset)");
  }
  ::setenv("QUORVEX_RELAY_PORT", "9443", 1);
  EXPECT_EQ(relay_endpoint("10.1.2.3:443", relay_port()).value(), "10.1.2.3:9443");
  ::unsetenv("QUORVEX_RELAY_PORT");
}

// Text before the first BEGIN line is skipped and only the first block is decoded. Its body lines
// are joined as padded base64, so "AAEC" + "Aw==" gives bytes 0, 1, 2, 3. A mismatched END label,
// a bad character, a 3-character body or an empty body fails with a non-empty reason.
TEST(CaPin, PemBlockAndDigest) {
  auto der = first_pem_block_der("junk\n-----BEGIN CERTIFICATE-----\nAAEC\nAw==\n-----END CERTIFICATE-----\n"
                                 "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(der) << der.error();
  EXPECT_EQ(*der, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  for (const char* bad : {"", "no pem here", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END X509 CRL-----\n",
                          "-----BEGIN CERTIFICATE-----\nAA!C\n-----END CERTIFICATE-----\n",
                          "-----BEGIN CERTIFICATE-----\nAAE\n-----END CERTIFICATE-----\n",
                          "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"}) {
    auto r = first_pem_block_der(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
  }
  // The digest comes out as lower-case hex of the SHA-256 of the three bytes "abc".
  EXPECT_EQ(sha256_hex({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The reason phrase follows the code. An unrecognised code such as 599 gets "<unknown status
// code>" instead of failing.
TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(302), "302 Found");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}
