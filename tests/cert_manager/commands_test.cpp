#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cert_manager/mesh_node.hpp"
#include "hardware/host_tree.hpp"
#include "hardware/vid.hpp"
#include "main/commands.hpp"
#include "test_pki.hpp"
#include "util/files.hpp"

namespace qvx::cli {
namespace {

using testing::NoTctiEnv;
using testing::TempDir;
using testing::TestCa;

struct Run {
  int status;
  std::string out, err;
};

template <typename F>
Run capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, ::testing::internal::GetCapturedStderr()};
}

bool exists(const char* p) {
  struct stat st {};
  return ::stat(p, &st) == 0;
}

TEST(FingerprintCommand, NoCertificate) {
  TempDir t;
  ASSERT_TRUE(util::write_file(t.path() / "node.crt", TestCa().cert_pem(), 0644));
  auto r = capture([&] { return fingerprint_command(t.path()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No client certificate in " + t.path().string() + "\n");
}

TEST(FingerprintCommand, InstalledCertificate) {
  TempDir t;
  TestCa ca;
  std::string key = testing::make_key_pem();
  ASSERT_TRUE(util::write_file(t.path() / "node.crt", ca.issue(key, {"0123456789abcdef"}), 0644));
  ASSERT_TRUE(util::write_file(t.path() / "ca.crt", ca.cert_pem(), 0644));
  std::string fp = testing::sha256_hex(testing::pem_to_der(ca.cert_pem()));
  std::string colon;
  for (std::size_t i = 0; i < fp.size(); i += 2) {
    if (i) colon += ":";
    colon.append(fp, i, 2);
  }
  auto r = capture([&] { return fingerprint_command(t.path()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "VID:        0123456789abcdef\n"
                   "CA SHA-256: " + colon + "\n" +
                   "Valid:      Mar  7 09:05:00 2026 +00:00 .. Mar  7 09:05:00 2027 +00:00\n");
}

TEST(FingerprintCommand, UnreadableCertificate) {
  TempDir t;
  ASSERT_TRUE(util::write_file(t.path() / "node.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0644));
  ASSERT_TRUE(util::write_file(t.path() / "ca.crt", TestCa().cert_pem(), 0644));
  auto r = capture([&] { return fingerprint_command(t.path()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Cannot read certificate: Failed to parse node cert: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
}

std::string csr_stdout(const std::string& vid, const std::string& tier, const std::string& csr,
                       const std::string& fp) {
  return "VID:      " + vid + "\nTier:     " + tier + "\nCSR:      " + csr + "\nSPKI fp:  " + fp +
         "\n\nMint a key-bound token on the hub:\n  quorvex mesh enroll-token ... --bind-csr " +
         csr + "\n";
}

// `csr` on the machine the tests run on, twice, with a relative state directory.
TEST(CsrCommand, ThisHostTwiceGivesTheSameIdentity) {
  if (exists("/dev/tpmrm0") || exists("/dev/tpm0")) GTEST_SKIP() << "this host has a TPM device";
  NoTctiEnv clean;
  testing::ScopedEnv ip("MESH_NODE_IP", nullptr);
  TempDir t;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  std::filesystem::path dir = "rel/state";
  auto first = capture([&] { return csr_command(dir); });
  auto second = capture([&] { return csr_command(dir); });
  auto bundle = cert::prepare_identity(t.path() / dir);  // reads the stored CSR only
  std::filesystem::current_path(cwd);

  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(bundle);
  EXPECT_EQ(first.out, csr_stdout(bundle->vid, "SILVER", "rel/state/node.csr", bundle->spki_fingerprint));
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(bundle->vid.size(), 64u);

  const std::string head =
      "╔══════════════════════════════════════════════════════════════╗\n"
      "║  🔐 QUORVEX HARDWARE ROOT OF TRUST                          ║\n"
      "║  Profile: RESILIENT (SILVER - Self-Certified)          \n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║  ✗ TCTI initialization failed: no TPM TCTI: set TPM2TOOLS_TCTI or expose /dev/tpmrm0\n";
  EXPECT_TRUE(first.err.starts_with(head)) << first.err;
  if (!exists("/sys/class/dmi/id/product_uuid") &&
      !exists("/sys/devices/virtual/dmi/id/product_uuid")) {
    // No DMI here: the evaluation stops after the TPM line and the degraded identity is used.
    EXPECT_EQ(first.err.substr(head.size()),
              "[VID] Hardware attestation unavailable; using SILVER identity (DMI error: DMI UUID "
              "not found)\n"
              "[MeshNode] ✅ CSR generated for VID=" + bundle->vid + "\n" +
              "[MeshNode]    Private key: rel/state/node.key\n"
              "[MeshNode]    CSR:         rel/state/node.csr\n");
    std::string salt = util::read_file(t.path() / dir / "identity_salt").value();
    EXPECT_EQ(bundle->vid, hardware::derive_vid("degraded-uuid", "degraded", "de:ad:be:ef:de:ad", salt));
  } else {
    EXPECT_NE(first.err.find("║  ✓ Software fallback key derived\n"), std::string::npos);
    EXPECT_NE(first.err.find("DEGRADED MODE"), std::string::npos);
  }
  EXPECT_EQ(second.err.find("[MeshNode]"), std::string::npos);

  // Key material 0600 in a 0700 directory, and nothing else left behind.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto state = t.path() / dir;
  EXPECT_EQ(mode(state / "node.key"), 0600u);
  EXPECT_EQ(mode(state / "identity_salt"), 0600u);
  EXPECT_EQ(mode(state), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state), {}), 3);
}

TEST(CsrCommand, FailureIsOneLine) {
  NoTctiEnv clean;
  TempDir t;
  ASSERT_TRUE(util::write_file(t.path() / "node.key", "x", 0600));
  ASSERT_TRUE(util::write_file(t.path() / "node.csr", "", 0600));
  auto r = capture([&] { return csr_command(t.path()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("CSR preparation failed: cannot parse CSR PEM: no PEM block found\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace qvx::cli
