/*
 * Tests the hardware root-of-trust evaluation against synthetic host trees built by HostTree, with
 * the TPM selection variables cleared by NoTctiEnv so the outcome depends only on the tree. The
 * key tests rebuild each host key by calling kdf::argon2id directly on precomputed digests, so any
 * change to the hashed label, the salt material or the cost parameters breaks them. The report
 * tests capture stderr around evaluate_root_of_trust and compare the framed report byte for byte,
 * then check that the returned flags and key agree with the mode that was printed.
 */
#include "hardware/root_of_trust.hpp"

#include <gtest/gtest.h>

#include "hardware/host_tree.hpp"
#include "hardware/kdf.hpp"
#include "util/hex.hpp"

namespace qvx::hardware {
namespace {

using testing::HostTree;
using testing::NoTctiEnv;

const std::string kTop =
    "╔══════════════════════════════════════════════════════════════╗\n";
const std::string kSep =
    "╠══════════════════════════════════════════════════════════════╣\n";
const std::string kBottom =
    "╚══════════════════════════════════════════════════════════════╝\n";
// Every report starts with this exact header, and the tests slice stderr at kHead.size(). The
// profile line really has no closing border, so it must stay as written to match the program's
// output.
const std::string kHead =
    kTop + "║  🔐 QUORVEX HARDWARE ROOT OF TRUST                          ║\n" +
    "║  Profile: RESILIENT (SILVER - Self-Certified)          \n" + kSep;

// value() assumes the literal is valid hex; it is used only on constants written into the tests.
std::vector<std::uint8_t> hex(std::string_view s) { return util::from_hex(s).value(); }

TEST(Kdf, Argon2idPublishedVector) {
  // Argon2id v1.3, t=2, m=64 MiB, p=1, "password"/"somesalt" from the reference test suite.
  std::string_view pwd = "password", salt = "somesalt";
  // The arguments after the two byte spans map to the comment's parameters: 1u << 16 = 65536 KiB
  // (64 MiB) of memory, 2 passes and 1 lane.
  auto key = kdf::argon2id({reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()},
                           {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()},
                           1u << 16, 2, 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(util::to_hex(*key), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(Kdf, HostKeysHashLabelAndSaltMaterialWithSha3_384) {
  // SHA3-384 digests computed outside the program (first 32 bytes for the password).
  auto sw = derive_software_key("4c4c4544-0042-3510-8051-b7c04f4b4d32", "3c:ec:ef:12:34:56");
  // The software key must equal Argon2id over a 32-byte password and a 48-byte salt, with 32768
  // KiB of memory, 3 passes and 4 lanes. The hardware key below differs only in using 65536 KiB.
  auto sw_ref = kdf::argon2id(
      hex("4c1cba4728d0e27db21738a64e372560fd32ecd0c60a7e5da4246f4922beb982"),
      hex("a07d26dd56b248bbb05fc5d95ecc34e16797d6956ab9f291f7bc080c6bd1f679b29221a14cb78e6f348192"
          "7307d8b754"),
      32768, 3, 4);
  ASSERT_TRUE(sw && sw_ref);
  EXPECT_EQ(*sw, *sw_ref);

  std::string ek;
  // The EK text is "ab" repeated 32 times, giving 64 characters.
  for (int i = 0; i < 32; ++i) ek += "ab";
  auto hw = derive_hardware_key("4c4c4544-0042-3510-8051-b7c04f4b4d32", ek);
  auto hw_ref = kdf::argon2id(
      hex("a69b6b191add28df41ec72d7b0e1dd53eae53f84d44ae8fc88b8fae53e9ac1ce"),
      hex("cbe7ff218ccf01dee9916b4f13da4790a1900b48692b3d1517d4ce8f529d1c7ef4b4e34162559fac7ce2c5"
          "98b4723fbe"),
      65536, 3, 4);
  ASSERT_TRUE(hw && hw_ref);
  EXPECT_EQ(*hw, *hw_ref);

  // Another EK on the same host gives another hardware key; one thread gives the same result.
  auto other = derive_hardware_key("4c4c4544-0042-3510-8051-b7c04f4b4d32", std::string(64, 'c'));
  EXPECT_NE(*other, *hw);
  // The lane thread count must not change the output. It is set back to 4 afterwards so later
  // tests see the same setting.
  kdf::set_lane_threads(1);
  auto single = derive_software_key("4c4c4544-0042-3510-8051-b7c04f4b4d32", "3c:ec:ef:12:34:56");
  kdf::set_lane_threads(4);
  EXPECT_EQ(*single, *sw);
}

// A desktop tree with no TPM device files and no TCTI variables makes TCTI selection fail.
// Evaluation still succeeds in degraded mode, using the software key.
TEST(Report, NoTpmPhysicalDesktopByteForByte) {
  NoTctiEnv clean;
  HostTree t;
  t.desktop();
  ::testing::internal::CaptureStderr();
  auto r = evaluate_root_of_trust(t.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  // The TCTI failure line comes before the DMI lines. The UUID and MAC are shown only up to 8
  // characters ("4c4c4544", "3c:ec:ef"), and only the blank line and the verdict line carry a
  // right border.
  EXPECT_EQ(err, kHead +
                     "║  ✗ TCTI initialization failed: no TPM TCTI: set TPM2TOOLS_TCTI or expose "
                     "/dev/tpmrm0\n"
                     "║  ✓ DMI UUID: 4c4c4544\n"
                     "║  ✓ MAC: 3c:ec:ef\n"
                     "║  ✓ Chassis: Desktop (score: 70/100)\n"
                     "║  ⚠️  TPM NOT AVAILABLE - Running in RESILIENT mode\n"
                     "║  ⚠️  Using software identity (reduced security)\n"
                     "║  ✓ Software fallback key derived\n"
                     "║                                                              ║\n"
                     "║  ⚠️  HARDWARE ROOT OF TRUST: DEGRADED MODE                 ║\n" +
                     kBottom);
  EXPECT_TRUE(r->degraded);
  EXPECT_FALSE(r->tpm_available);
  EXPECT_FALSE(r->hardware_bound);
  EXPECT_EQ(r->ek_identity, "");
  // With no TPM the EK identity stays empty, and the key is exactly the software derivation over
  // the UUID and MAC that were read.
  EXPECT_EQ(r->derived_key, derive_software_key(r->platform.dmi_uuid, r->platform.primary_mac).value());
}

// Each change to the tree drives one report line: a 3-character UUID, the QEMU vendor
// (virtualization), chassis type 1 (Unknown, score 0), an empty net directory (no MAC) and a plain
// file at /dev/tpm0 that selection picks but cannot drive.
TEST(Report, ShortUuidVirtualMachineNoMacAndUnusableDevice) {
  NoTctiEnv clean;
  HostTree t;
  t.desktop("abc");
  t.file("/sys/class/dmi/id/sys_vendor", "QEMU\n");
  t.file("/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  t.file("/sys/class/dmi/id/chassis_type", "1\n");
  std::filesystem::remove_all(t.at("/sys/class/net"));
  t.dir("/sys/class/net");
  t.file("/dev/tpm0", "");
  ::testing::internal::CaptureStderr();
  auto r = evaluate_root_of_trust(t.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  // The TPM "device" is a plain file, so ESAPI fails on it: a TPM initialization line.
  std::string tpm_line = err.substr(kHead.size(), err.find('\n', kHead.size()) + 1 - kHead.size());
  EXPECT_TRUE(tpm_line.starts_with("║  ✗ TPM initialization failed: TPM initialization failed: "))
      << tpm_line;
  // The unframed [HARDWARE] warning comes before the DMI line. "abc" is shorter than 8 characters
  // and is shown whole, while the missing MAC becomes "unavailable" cut to "unavaila".
  EXPECT_EQ(err.substr(kHead.size() + tpm_line.size()),
            "[HARDWARE] primary MAC unavailable (MAC error: No physical MAC address found); "
            "continuing without it\n"
            "║  ✓ DMI UUID: abc\n"
            "║  ✓ MAC: unavaila\n"
            "║  ✓ Chassis: Unknown (score: 0/100)\n"
            "║  ⚠️  Virtualization detected:\n"
            "║     - QEMU/KVM detected\n"
            "║  ⚠️  TPM NOT AVAILABLE - Running in RESILIENT mode\n"
            "║  ⚠️  Using software identity (reduced security)\n"
            "║  ✓ Software fallback key derived\n"
            "║                                                              ║\n"
            "║  ⚠️  HARDWARE ROOT OF TRUST: DEGRADED MODE                 ║\n" +
                kBottom);
}

// An empty tree has no DMI UUID, so evaluation fails after the TPM step. The output ends with the
// TCTI line, with no verdict and no bottom border.
TEST(Report, DmiFailureEndsAfterTheTpmLineWithoutBottomBorder) {
  NoTctiEnv clean;
  HostTree t;
  ::testing::internal::CaptureStderr();
  auto r = evaluate_root_of_trust(t.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "DMI error: DMI UUID not found");
  EXPECT_EQ(err, kHead +
                     "║  ✗ TCTI initialization failed: no TPM TCTI: set TPM2TOOLS_TCTI or expose "
                     "/dev/tpmrm0\n");
}

// A parseable TCTI variable takes precedence over device probing, so this fails at TPM
// initialization rather than at selection. Only the TPM line is compared, so the DMI failure that
// follows on the empty tree prints nothing.
TEST(Report, UnreachableSimulatorIsATpmInitFailure) {
  NoTctiEnv clean;
  testing::ScopedEnv var("TCTI", "swtpm:host=127.0.0.1,port=1");
  HostTree t;
  ::testing::internal::CaptureStderr();
  (void)evaluate_root_of_trust(t.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Port 1 on loopback refuses: the loader's error text is the only thing printed for it.
  EXPECT_EQ(err, kHead + "║  ✗ TPM initialization failed: TPM initialization failed: tcti:IO failure\n");
}

}  // namespace
}  // namespace qvx::hardware
