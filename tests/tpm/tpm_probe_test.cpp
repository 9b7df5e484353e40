// The TPM probe against a real simulator, one fresh swtpm per scenario.
#include <openssl/evp.h>

#include <fstream>
#include <gtest/gtest.h>
#include <random>

#include "hardware/root_of_trust.hpp"
#include "hardware/tpm_probe.hpp"
#include "swtpm_fixture.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace qvx::hardware {
namespace {

using testing::HostTree;
using testing::NoTctiEnv;
using testing::ScopedEnv;
using testing::Swtpm;
using testing::TempDir;

// Computes the same hex SHA-256 as the tools-side identity, so both sides compare as 64-character
// strings.
std::string sha256_hex(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return util::to_hex({out, len});
}

// Holds the probe's result together with everything it printed to stderr during the call.
struct ProbeRun {
  std::expected<TpmIdentity, TpmProbeError> result;
  std::string err;
};

// One probe against `tpm`, with the simulator named by the variable a user would set.
ProbeRun probe(const Swtpm& tpm) {
  // Every TCTI variable is cleared and then only TPM2TOOLS_TCTI is set. The probe can find the
  // simulator through nothing but that variable. The temporary HostTree lives until the end of the
  // full expression, so its path stays valid for the whole probe_tpm call.
  NoTctiEnv clean;
  ScopedEnv var("TPM2TOOLS_TCTI", tpm.tcti().c_str());
  ::testing::internal::CaptureStderr();
  auto r = probe_tpm(HostTree().path());
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

// TpmProbeError holds either a HardwareError or a TctiSelectionError. The second kind gets the
// prefix "selection: " so the two are easy to tell apart in failure messages.
std::string error_text(const TpmProbeError& e) {
  if (auto* h = std::get_if<HardwareError>(&e)) return h->text();
  return "selection: " + std::get<TctiSelectionError>(e).text;
}

// Splits on '\n' and keeps a final piece that has no newline. A trailing newline adds no empty
// entry, so "a\nb\n" and "a\nb" both give {"a","b"}.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// "<prefix><some error text>"
void expect_line(const std::string& line, const std::string& prefix) {
  // Requires text after the prefix, so a line with an empty error message also fails.
  EXPECT_TRUE(line.starts_with(prefix) && line.size() > prefix.size()) << line;
}

class TpmProbe : public ::testing::Test {
 protected:
  // Throws instead of using ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. gtest reports the uncaught exception as a test failure.
  Swtpm start(const std::string& banks = "sha256") {
    auto s = Swtpm::start(banks);
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }

  void run(const Swtpm& tpm, std::vector<std::string> argv) {
    auto r = tpm.tool(std::move(argv));
    // A fatal failure here returns only from this helper. The calling test carries on unless it
    // checks for fatal failures itself.
    ASSERT_TRUE(r) << r.error();
  }

  // The EK public area as tpm2-tools reads it, hashed here: the identity the probe must find.
  std::string ek_identity_by_tools(const Swtpm& tpm, const std::string& handle) {
    TempDir d;
    auto file = d.path() / "ek.pub";
    auto r = tpm.tool({"tpm2_readpublic", "-c", handle, "-f", "tss", "-o", file.string()});
    if (!r) return "readpublic failed: " + r.error();
    std::string tpm2b = util::read_file(file).value();
    // TPM2B_PUBLIC: a 16-bit big-endian size, then the marshalled TPMT_PUBLIC.
    EXPECT_EQ(tpm2b.size(), 2u + (static_cast<unsigned char>(tpm2b[0]) << 8 | static_cast<unsigned char>(tpm2b[1])));
    return sha256_hex(std::string_view(tpm2b).substr(2));
  }

  // Defines an NV index with `attrs` and fills it with `size` random bytes; returns the bytes.
  std::string nv_certificate(const Swtpm& tpm, const std::string& index, std::size_t size,
                             const std::string& attrs, const std::string& hierarchy = "o") {
    std::string data(size, '\0');
    // Seeding with the size makes the bytes the same on every run for a given size. The probe is
    // expected to hash whatever the index holds, so the bytes do not need to form a real
    // certificate.
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& c : data) c = static_cast<char>(rng());
    TempDir d;
    auto file = d.path() / "cert.der";
    EXPECT_TRUE(util::write_file(file, data, 0600));
    // The index must be defined before it is written. Both steps authorise through the same
    // hierarchy ("o" for owner, "p" for platform).
    run(tpm, {"tpm2_nvdefine", index, "-C", hierarchy, "-s", std::to_string(size), "-a", attrs});
    run(tpm, {"tpm2_nvwrite", index, "-C", hierarchy, "-i", file.string()});
    return data;
  }
};

// The first tpm2_getcap inventory is taken after the EK is created and before the probe, so only
// the probe's effects could change it.
TEST_F(TpmProbe, PersistentRsaEkIsReadWithoutChangingTheTpm) {
  Swtpm tpm = start();
  run(tpm, {"tpm2_createek", "-c", "0x81010001", "-G", "rsa"});
  // The five capability listings, including loaded and saved sessions and transient handles, set
  // the baseline for the read-only check.
  std::string before = tpm.inventory();
  auto p = probe(tpm);
  ASSERT_TRUE(p.result) << error_text(p.result.error()) << p.err;
  EXPECT_EQ(p.err, "[TPM] ✓ read-only EK public 0x81010001\n");
  EXPECT_EQ(p.result->ek_source, TpmIdentity::EkSource::PersistentKey);
  EXPECT_EQ(p.result->ek_location, 0x81010001u);
  EXPECT_EQ(p.result->ek_identity, ek_identity_by_tools(tpm, "0x81010001"));
  // Nothing created, nothing left loaded: no session, no transient object.
  EXPECT_EQ(tpm.inventory(), before);
}

// ECC is created first, so the RSA handle is not first in creation order. The probe must still
// choose 0x81010001 when both exist.
TEST_F(TpmProbe, BothEksPresentReadsOnlyTheRsaOne) {
  Swtpm tpm = start();
  run(tpm, {"tpm2_createek", "-c", "0x81010002", "-G", "ecc"});
  run(tpm, {"tpm2_createek", "-c", "0x81010001", "-G", "rsa"});
  auto p = probe(tpm);
  ASSERT_TRUE(p.result) << error_text(p.result.error());
  EXPECT_EQ(p.err, "[TPM] ✓ read-only EK public 0x81010001\n");
  EXPECT_EQ(p.result->ek_identity, ek_identity_by_tools(tpm, "0x81010001"));
}

TEST_F(TpmProbe, ListedEccEkComesBeforeTheAppendedRsaHandle) {
  Swtpm tpm = start();
  run(tpm, {"tpm2_createek", "-c", "0x81010002", "-G", "ecc"});
  auto p = probe(tpm);
  ASSERT_TRUE(p.result) << error_text(p.result.error());
  // No "not readable" line for 0x81010001: the listed handle was tried first.
  EXPECT_EQ(p.err, "[TPM] ✓ read-only EK public 0x81010002\n");
  EXPECT_EQ(p.result->ek_location, 0x81010002u);
  EXPECT_EQ(p.result->ek_identity, ek_identity_by_tools(tpm, "0x81010002"));
}

TEST_F(TpmProbe, CertificateInRsaIndexWithAuthRead) {
  Swtpm tpm = start();
  // Without an EK, the certificate sits at 0x01c00002 with authread. Owner read is not set, so the
  // probe has to read it through the index's own auth.
  std::string cert = nv_certificate(tpm, "0x01c00002", 1400, "ownerwrite|authread|authwrite");
  std::string before = tpm.inventory();
  auto p = probe(tpm);
  ASSERT_TRUE(p.result) << error_text(p.result.error()) << p.err;
  auto l = lines(p.err);
  // There must be exactly four lines: two failed EK handles, the certificate read, and the
  // fallback notice.
  ASSERT_EQ(l.size(), 4u) << p.err;
  expect_line(l[0], "[TPM] EK handle 0x81010001 not readable: ");
  expect_line(l[1], "[TPM] EK handle 0x81010002 not readable: ");
  EXPECT_EQ(l[2], "[TPM] ✓ read-only EK certificate 0x01c00002 (1400 bytes)");
  EXPECT_EQ(l[3], "[TPM] using EK certificate fallback from nv:0x01c00002");
  EXPECT_EQ(p.result->ek_source, TpmIdentity::EkSource::CertificateNv);
  EXPECT_EQ(p.result->ek_location, 0x01c00002u);
  EXPECT_EQ(p.result->ek_identity, sha256_hex(cert));
  EXPECT_EQ(tpm.inventory(), before);  // the per-chunk sessions are all gone
}

TEST_F(TpmProbe, FullSizeCertificateInEccIndexWithOwnerReadTakesSeveralChunks) {
  Swtpm tpm = start();
  // The simulator's NV buffer is 1024 bytes and its largest index 2048: two chunks, where a
  // single 2048-byte read would be refused.
  auto max = tpm.tool({"tpm2_getcap", "properties-fixed"});
  ASSERT_TRUE(max);
  // This checks the premise that the buffer is 0x400 = 1024 bytes. If the simulator reports
  // another size, the test stops here instead of testing the wrong chunking.
  ASSERT_NE(max->find("TPM2_PT_NV_BUFFER_MAX:\n  raw: 0x400"), std::string::npos) << *max;
  // An index with only a policy read attribute comes first and is skipped.
  TempDir d;
  // The 32 zero bytes form a SHA-256-sized policy digest for the policyread-only index defined
  // next.
  ASSERT_TRUE(util::write_file(d.path() / "policy", std::string(32, '\0'), 0600));
  run(tpm, {"tpm2_nvdefine", "0x01c00002", "-C", "o", "-s", "100", "-a", "ownerwrite|policyread",
            "-L", (d.path() / "policy").string()});
  std::string cert = nv_certificate(tpm, "0x01c0000a", 2048, "ownerread|ownerwrite");
  auto p = probe(tpm);
  ASSERT_TRUE(p.result) << error_text(p.result.error()) << p.err;
  auto l = lines(p.err);
  // The skipped policy index adds a fifth line between the EK failures and the successful read of
  // 0x01c0000a.
  ASSERT_EQ(l.size(), 5u) << p.err;
  expect_line(l[0], "[TPM] EK handle 0x81010001 not readable: ");
  expect_line(l[1], "[TPM] EK handle 0x81010002 not readable: ");
  EXPECT_EQ(l[2], "[TPM] EK certificate NV 0x01c00002 has no readable attribute; skipping");
  EXPECT_EQ(l[3], "[TPM] ✓ read-only EK certificate 0x01c0000a (2048 bytes)");
  EXPECT_EQ(l[4], "[TPM] using EK certificate fallback from nv:0x01c0000a");
  EXPECT_EQ(p.result->ek_identity, sha256_hex(cert));
}

TEST_F(TpmProbe, CertificateOnlyInEccIndexAndPlatformRead) {
  Swtpm tpm = start();
  // This index is defined in the platform hierarchy ("p") with platform read only. Nothing exists
  // at 0x01c00002, so that index is reported unavailable rather than skipped.
  std::string cert = nv_certificate(tpm, "0x01c0000a", 900, "ppwrite|ppread|platformcreate", "p");
  auto p = probe(tpm);
  ASSERT_TRUE(p.result) << error_text(p.result.error()) << p.err;
  auto l = lines(p.err);
  ASSERT_EQ(l.size(), 5u) << p.err;
  // l[0] and l[1] are the same two EK failures as in the earlier tests and are not checked again
  // here.
  expect_line(l[2], "[TPM] EK certificate NV 0x01c00002 unavailable: ");
  EXPECT_EQ(l[3], "[TPM] ✓ read-only EK certificate 0x01c0000a (900 bytes)");
  EXPECT_EQ(l[4], "[TPM] using EK certificate fallback from nv:0x01c0000a");
  EXPECT_EQ(p.result->ek_identity, sha256_hex(cert));
}

TEST_F(TpmProbe, NoEkAnywhereRefusesToCreateOne) {
  Swtpm tpm = start();
  std::string before = tpm.inventory();
  auto p = probe(tpm);
  // With no EK and no certificate, the probe must fail rather than provision anything. The
  // unchanged inventory at the end shows that.
  ASSERT_FALSE(p.result);
  EXPECT_EQ(error_text(p.result.error()),
            "TPM initialization failed: no readable persistent EK or EK certificate NV index "
            "(refusing to create one; read-only policy)");
  auto l = lines(p.err);
  ASSERT_EQ(l.size(), 4u) << p.err;
  // The two EK handle failures come first, as l[0] and l[1], and then both certificate indices are
  // reported unavailable.
  expect_line(l[2], "[TPM] EK certificate NV 0x01c00002 unavailable: ");
  expect_line(l[3], "[TPM] EK certificate NV 0x01c0000a unavailable: ");
  EXPECT_EQ(tpm.inventory(), before);
}

TEST_F(TpmProbe, WithoutSha256BankTheProbeFailsInsteadOfLoopingForever) {
  // A TPM with only a SHA-1 PCR bank. The single "read-only EK public" line shows that the EK read
  // succeeded before the PCR check failed.
  Swtpm tpm = start("sha1");
  run(tpm, {"tpm2_createek", "-c", "0x81010001", "-G", "rsa"});
  auto p = probe(tpm);
  ASSERT_FALSE(p.result);
  EXPECT_EQ(error_text(p.result.error()), "PCR error: No SHA-256 PCR bank found");
  EXPECT_EQ(p.err, "[TPM] ✓ read-only EK public 0x81010001\n");
}

TEST_F(TpmProbe, PersistentEkGivesTheSovereignReport) {
  Swtpm tpm = start();
  run(tpm, {"tpm2_createek", "-c", "0x81010001", "-G", "rsa"});
  // The EK hash from tpm2-tools is taken before the environment is changed. tool() passes -T
  // explicitly, so it does not depend on TPM2TOOLS_TCTI.
  std::string ek = ek_identity_by_tools(tpm, "0x81010001");
  HostTree host;
  host.desktop();
  NoTctiEnv clean;
  ScopedEnv var("TPM2TOOLS_TCTI", tpm.tcti().c_str());
  ::testing::internal::CaptureStderr();
  auto r = evaluate_root_of_trust(host.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(err,
            "╔══════════════════════════════════════════════════════════════╗\n"
            "║  🔐 QUORVEX HARDWARE ROOT OF TRUST                          ║\n"
            "║  Profile: RESILIENT (SILVER - Self-Certified)          \n"
            "╠══════════════════════════════════════════════════════════════╣\n"
            "[TPM] ✓ read-only EK public 0x81010001\n"
            "║  ✓ TPM 2.0 DETECTED AND INITIALIZED (read-only)\n"
            "║  ✓ DMI UUID: 4c4c4544\n"
            "║  ✓ MAC: 3c:ec:ef\n"
            "║  ✓ Chassis: Desktop (score: 70/100)\n"
            "║  ✓ Hardware-bound key derivation ENABLED\n"
            "║  ✓ Hardware-bound key derived (SHA-384)\n"
            "║                                                              ║\n"
            "║  ✅ HARDWARE ROOT OF TRUST: SOVEREIGN GRADE ACHIEVED       ║\n"
            "╚══════════════════════════════════════════════════════════════╝\n");
  EXPECT_FALSE(r->degraded);
  EXPECT_TRUE(r->tpm_available);
  EXPECT_TRUE(r->hardware_bound);
  EXPECT_EQ(r->ek_identity, ek);
  // The derived key must equal derive_hardware_key applied to the desktop tree's DMI UUID and the
  // same EK hash.
  EXPECT_EQ(r->derived_key, derive_hardware_key("4c4c4544-0042-3510-8051-b7c04f4b4d32", ek).value());
}

TEST_F(TpmProbe, PcrFailureAfterAnEkIsShownAsTpmFailure) {
  Swtpm tpm = start("sha1");
  run(tpm, {"tpm2_createek", "-c", "0x81010001", "-G", "rsa"});
  HostTree host;
  host.desktop();
  NoTctiEnv clean;
  ScopedEnv var("TPM2TOOLS_TCTI", tpm.tcti().c_str());
  ::testing::internal::CaptureStderr();
  // Here the same SHA-1-only failure goes through evaluate_root_of_trust. It still succeeds, but
  // in degraded mode, with an empty ek_identity and the PCR error shown as a TPM failure.
  auto r = evaluate_root_of_trust(host.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->degraded);
  EXPECT_EQ(r->ek_identity, "");
  EXPECT_NE(err.find("[TPM] ✓ read-only EK public 0x81010001\n"
                     "║  ✗ TPM initialization failed: PCR error: No SHA-256 PCR bank found    \n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("DEGRADED MODE"), std::string::npos);
}

}  // namespace
}  // namespace qvx::hardware

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest runs first so gtest flags are parsed even when the suite is skipped. Exit
  // status 77 is what Automake-style test harnesses read as a skipped test.
  if (auto why = qvx::testing::missing_tpm_tools(); !why.empty()) {
    std::fprintf(stderr, "TPM suite skipped: %s\n", why.c_str());
    return 77;
  }
  return RUN_ALL_TESTS();
}
