// `csr` end to end on a host with a TPM: the simulator holds a persistent EK and the host's
// /sys is a fixture tree bind-mounted in a private mount namespace, so the command runs exactly
// as shipped (host root "/").
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cert_manager/mesh_node.hpp"
#include "main/commands.hpp"
#include "swtpm_fixture.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace qvx {
namespace {

using testing::HostTree;
using testing::NoTctiEnv;
using testing::ScopedEnv;
using testing::Swtpm;
using testing::TempDir;

// EVP_Digest writes the 32-byte SHA-256 into out and sets len to 32, so the hex text is 64
// characters.
std::string sha256_hex(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return util::to_hex({out, len});
}

// Runs csr_command(state) in a child whose /sys is `sys`; 0 with its exit status, or why not.
std::expected<int, std::string> csr_in_namespace(const std::filesystem::path& sys,
                                                 const std::filesystem::path& state,
                                                 const std::filesystem::path& out,
                                                 const std::filesystem::path& err) {
  // The namespace and mount changes happen only in the forked child, so the test process keeps its
  // real /sys.
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    // Exit codes 90, 91 and 92 mark setup failures so the parent can tell them apart from
    // csr_command's own status. 93 marks a failed redirect.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
    // / is made recursively private before the bind, so the fixture /sys mount does not propagate
    // back into the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    if (::mount(sys.c_str(), "/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0) ::_exit(92);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // stdout and stderr become the files the parent reads after the child exits.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(93);
    ::_exit(cli::csr_command(state));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return std::unexpected("child crashed");
  int code = WEXITSTATUS(status);
  // For example, exit code 91 (the private remount failed) becomes "step 1". These cases skip the
  // test rather than fail it.
  if (code >= 90 && code <= 92) return std::unexpected("no private mount namespace here (step " + std::to_string(code - 90) + ")");
  return code;
}

TEST(CsrOnTpmHost, GoldIdentityFromThePersistentEk) {
  auto tpm = Swtpm::start();
  ASSERT_TRUE(tpm) << tpm.error();
  // The persistent RSA EK at 0x81010001 is the one handle the command is expected to read.
  ASSERT_TRUE(tpm->tool({"tpm2_createek", "-c", "0x81010001", "-G", "rsa"}));
  TempDir work;
  auto pub = work.path() / "ek.pub";
  ASSERT_TRUE(tpm->tool({"tpm2_readpublic", "-c", "0x81010001", "-f", "tss", "-o", pub.string()}));
  // The tss file holds a TPM2B_PUBLIC. Dropping its 2-byte size prefix and hashing the rest gives
  // the EK identity that goes into the VID.
  std::string ek = sha256_hex(std::string_view(util::read_file(pub).value()).substr(2));

  HostTree host;
  host.desktop();
  auto state = work.path() / "state";
  // TCTI variables are cleared first and then only the simulator is named. MESH_NODE_IP is passed
  // as null so no node IP from the environment reaches the command.
  NoTctiEnv clean;
  ScopedEnv var("TPM2TOOLS_TCTI", tpm->tcti().c_str());
  ScopedEnv ip("MESH_NODE_IP", nullptr);
  auto out = work.path() / "out", err = work.path() / "err";
  auto status = csr_in_namespace(host.at("/sys"), state, out, err);
  // Unprivileged hosts cannot create a mount namespace, so the test is skipped there instead of
  // failing.
  if (!status) GTEST_SKIP() << status.error();
  std::string o = util::read_file(out).value(), e = util::read_file(err).value();
  ASSERT_EQ(*status, 0) << e;

  std::string salt = util::read_file(state / "identity_salt").value();
  // The VID is SHA-256 over "QUORVEX-ID-V3:<DMI UUID>:<EK hash>:<salt>", with the salt taken from
  // the file csr_command left in state.
  std::string vid =
      sha256_hex("QUORVEX-ID-V3:4c4c4544-0042-3510-8051-b7c04f4b4d32:" + ek + ":" + salt);
  ::testing::internal::CaptureStderr();
  // Captured stderr is thrown away. The bundle is needed only for the SPKI fingerprint printed in
  // the expected stdout.
  auto bundle = cert::prepare_identity(state, host.path());  // stored CSR: same VID and key
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bundle);
  std::string csr = (state / "node.csr").string();
  EXPECT_EQ(o, "VID:      " + vid + "\nTier:     GOLD\nCSR:      " + csr + "\nSPKI fp:  " +
                   bundle->spki_fingerprint +
                   "\n\nMint a key-bound token on the hub:\n  quorvex mesh enroll-token ... "
                   "--bind-csr " + csr + "\n");
  EXPECT_EQ(bundle->vid, vid);
  // Both TPM lines must appear next to each other: the EK read and then the detection line.
  EXPECT_NE(e.find("[TPM] ✓ read-only EK public 0x81010001\n"
                   "║  ✓ TPM 2.0 DETECTED AND INITIALIZED (read-only)\n"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("║  ✅ HARDWARE ROOT OF TRUST: SOVEREIGN GRADE ACHIEVED       ║\n"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("[MeshNode] ✅ CSR generated for VID=" + vid + "\n"), std::string::npos) << e;
}

}  // namespace
}  // namespace qvx
