/*
 * Tests the pieces that make up a node's identity. derive_vid is checked against SHA-256 digests
 * computed outside the program. load_identity_salt creates or reads identity_salt in a state
 * directory, and each failure is checked through its stderr warning. derive_identity must fall
 * back to a SILVER identity when hardware evaluation fails. Every salt failure yields no salt and
 * a warning, never an error.
 */
#include "hardware/vid.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hardware/host_tree.hpp"
#include "util/files.hpp"

namespace qvx::hardware {
namespace {

using testing::HostTree;
using testing::NoTctiEnv;
using testing::TempDir;

constexpr std::string_view kUuid = "4c4c4544-0042-3510-8051-b7c04f4b4d32";
constexpr std::string_view kMac = "3c:ec:ef:12:34:56";
// 32 repetitions of "0f", a 64-character lowercase hex salt.
const std::string kSalt = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "0f";
  return s;
}();

struct VidCase {
  std::string what;
  std::string uuid, ek, mac;
  std::optional<std::string> salt;
  // An empty ek means no TPM identity. std::nullopt for salt means unsalted derivation.
  std::string expected;  // SHA-256 of the hashed text, computed outside the program
};

TEST(DeriveVid, TextTable) {
  std::string ek;
  for (int i = 0; i < 32; ++i) ek += "ab";
  // The same salt in upper case must give a different digest, showing the salt text is hashed as
  // given and not normalized.
  std::string upper_salt = kSalt;
  for (auto& c : upper_salt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<VidCase> cases = {
      {"TPM identity, salt", std::string(kUuid), ek, std::string(kMac), kSalt,
       "6c805ea9427ef35d668c19941dd2e214f7e5f369129b8dbc98e52166e3fec66a"},
      {"TPM identity, no salt", std::string(kUuid), ek, std::string(kMac), std::nullopt,
       "9c69fa5ac8b2ff703a2c4ca1c1f8906e0ffe3189d1893459235ced3380527562"},
      {"no TPM identity, salt", std::string(kUuid), "", std::string(kMac), kSalt,
       "53a11e74e67b1503dc0ca9fee87e68f049bf6c03f8751abd0b76833d939342e0"},
      {"no TPM identity, no salt", std::string(kUuid), "", std::string(kMac), std::nullopt,
       "7f8cf5dbdada06cbed0049432e9a79d26dd35596b00429eab1e2622390295799"},
      {"evaluation failed, salt", "degraded-uuid", "degraded", "de:ad:be:ef:de:ad", kSalt,
       "6235440d8970505f5cebd8d226e12d92ddb6e8d6545c278ad582e758a0112925"},
      {"evaluation failed, no salt", "degraded-uuid", "degraded", "de:ad:be:ef:de:ad",
       std::nullopt, "7f30852a3bae4088c8914bedcfe973dc8cdfa5db2c2acc94b801ebba60cac79f"},
      {"no MAC at all", std::string(kUuid), "", "unavailable", std::nullopt,
       "3590523594e5053a301191543360e1834501d74126b4bba18f8689379552f781"},
      {"upper-case salt hashed as read", std::string(kUuid), ek, std::string(kMac), upper_salt,
       "d9de328c8e4c3b0ef4b1c88e91694b9fed874d9b5b6e2da97f9fb801f733d281"},
  };
  for (const auto& c : cases) {
    // The optional string_view points into the case's own string, which outlives the call.
    std::optional<std::string_view> salt;
    if (c.salt) salt = *c.salt;
    EXPECT_EQ(derive_vid(c.uuid, c.ek, c.mac, salt), c.expected) << c.what;
  }
}

// Returns what load_identity_salt wrote to stderr and passes the salt back through the
// out-parameter, so a test can check both.
std::string capture_salt(const std::filesystem::path& dir, std::optional<std::string>& salt) {
  ::testing::internal::CaptureStderr();
  salt = load_identity_salt(dir);
  return ::testing::internal::GetCapturedStderr();
}

// The state directory does not exist yet, so the loader must create both nested levels as well as
// the file.
TEST(IdentitySalt, CreatedOnceWithMode0600AndNoNewline) {
  TempDir t;
  auto dir = t.path() / "nested" / "state";
  std::optional<std::string> salt;
  // Creating the salt is silent: no warning is printed.
  EXPECT_EQ(capture_salt(dir, salt), "");
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 64u);
  EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file holds exactly the 64 characters, with no trailing newline.
  EXPECT_EQ(util::read_file(dir / "identity_salt").value(), *salt);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "identity_salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::optional<std::string> again;
  // The second call reads the stored salt instead of making a new one.
  capture_salt(dir, again);
  EXPECT_EQ(again, salt);
}

TEST(IdentitySalt, StoredContents) {
  // Surrounding whitespace, including CRLF, is trimmed, and upper-case hex is kept as read. 63 or
  // 65 characters, a non-hex character or an empty file are rejected.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {kSalt + "\n", kSalt},
      {"  " + kSalt + "\r\n", kSalt},
      {std::string(64, 'A'), std::string(64, 'A')},
      {kSalt.substr(1), std::nullopt},
      {kSalt + "0", std::nullopt},
      {kSalt.substr(1) + "g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    TempDir t;
    auto path = t.path() / "identity_salt";
    ASSERT_TRUE(util::write_file(path, content, 0600));
    std::optional<std::string> salt;
    std::string err = capture_salt(t.path(), salt);
    EXPECT_EQ(salt, expected) << content;
    if (!expected) {
      EXPECT_EQ(err, "[VID] WARN: identity salt unavailable (invalid contents in " +
                         path.string() + "); falling back to unsalted derivation\n");
    }
    EXPECT_EQ(util::read_file(path).value(), content) << "the file is never rewritten";
  }
}

TEST(IdentitySalt, ReadAndCreateFailuresWarnAndGiveNoSalt) {
  TempDir t;
  auto path = t.path() / "identity_salt";
  // A directory named identity_salt makes the read fail with EISDIR (21).
  std::filesystem::create_directory(path);
  std::optional<std::string> salt;
  EXPECT_EQ(capture_salt(t.path(), salt),
            "[VID] WARN: identity salt unavailable (read " + path.string() +
                ": Is a directory (os error 21)); falling back to unsalted derivation\n");
  EXPECT_FALSE(salt);

  TempDir u;
  // These two bytes are not valid UTF-8, so reading the file as text fails.
  ASSERT_TRUE(util::write_file(u.path() / "identity_salt", "\xff\xfe", 0600));
  EXPECT_EQ(capture_salt(u.path(), salt),
            "[VID] WARN: identity salt unavailable (read " + (u.path() / "identity_salt").string() +
                ": stream did not contain valid UTF-8); falling back to unsalted derivation\n");

  // A regular file where the state directory should be: the read fails first.
  TempDir v;
  ASSERT_TRUE(util::write_file(v.path() / "blocker", "", 0600));
  auto dir = v.path() / "blocker" / "state";
  EXPECT_EQ(capture_salt(dir, salt),
            "[VID] WARN: identity salt unavailable (read " + (dir / "identity_salt").string() +
                ": Not a directory (os error 20)); falling back to unsalted derivation\n");
  EXPECT_FALSE(salt);

  // A dangling symlink as the state directory: the salt is missing but cannot be created.
  TempDir w;
  auto link = w.path() / "state";
  // The link's target does not exist, so the read sees no file and the loader then tries to create
  // one and fails. The message therefore says "create", and only its start and end are fixed.
  std::filesystem::create_directory_symlink(w.path() / "gone" / "deeper", link);
  std::string err = capture_salt(link, salt);
  EXPECT_TRUE(err.starts_with("[VID] WARN: identity salt unavailable (create " +
                              (link / "identity_salt").string() + ": "))
      << err;
  EXPECT_TRUE(err.ends_with("); falling back to unsalted derivation\n")) << err;
  EXPECT_FALSE(salt);
}

// With no DMI files, evaluation fails, yet derive_identity still returns an identity.
TEST(DeriveIdentity, FailedEvaluationGivesTheDegradedSilverIdentity) {
  NoTctiEnv clean;
  HostTree host;  // no DMI files at all
  TempDir state;
  ::testing::internal::CaptureStderr();
  auto id = derive_identity(state.path(), host.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[VID] Hardware attestation unavailable; using SILVER identity (DMI error: "
                     "DMI UUID not found)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(id.tier, "SILVER");
  auto salt = util::read_file(state.path() / "identity_salt").value();
  // The salt is still created in the state directory and used for the degraded identity.
  EXPECT_EQ(id.vid, derive_vid("degraded-uuid", "degraded", "de:ad:be:ef:de:ad", salt));
}

}  // namespace
}  // namespace qvx::hardware
