/*
 * Checks the hardware probes against a fake host root that each test builds with HostTree. Every
 * probe takes that root as a parameter, so each sysfs and procfs path it reads resolves inside the
 * temporary directory. The DMI readers, MAC selection, chassis classification and scoring, and
 * virtualization indicators are tested one at a time. probe_platform then combines them into one
 * result. DMI reads can stop the probe with an error, while a missing MAC only produces a stderr
 * warning.
 */
#include "hardware/platform.hpp"

#include <gtest/gtest.h>

#include "hardware/host_tree.hpp"

namespace qvx::hardware {
namespace {

using testing::HostTree;
// This is the UUID that HostTree::desktop writes by default, so tests can compare it with what the
// probes return.
constexpr std::string_view kUuid = "4c4c4544-0042-3510-8051-b7c04f4b4d32";

// An all-zero UUID on the class path counts as absent, so the virtual path is read instead, with
// its trailing newline trimmed.
TEST(DmiUuid, ZeroUuidOnClassPathFallsBackToVirtualPath) {
  HostTree t;
  t.file("/sys/class/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000\n");
  t.file("/sys/devices/virtual/dmi/id/product_uuid", std::string(kUuid) + "\n");
  EXPECT_EQ(read_dmi_uuid(t.path()), kUuid);
}

// A missing file, a whitespace-only file and an all-zero UUID all give the same error. The
// all-zero value is rejected even without a trailing newline.
TEST(DmiUuid, EmptyOrMissingEverywhereIsFatal) {
  HostTree t;
  EXPECT_EQ(read_dmi_uuid(t.path()).error().text(), "DMI error: DMI UUID not found");
  t.file("/sys/class/dmi/id/product_uuid", " \n");
  t.file("/sys/devices/virtual/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(read_dmi_uuid(t.path()).error().text(), "DMI error: DMI UUID not found");
}

// Only the exact all-zero UUID is rejected. A zero-prefixed one is accepted but adds the UUID
// indicator, which also sets virtualization_detected. Both penalties then apply to the desktop
// base score of 70.
TEST(DmiUuid, ZeroPrefixedButNotAllZeroIsAcceptedAndPenalised) {
  HostTree t;
  t.desktop("00000000-0000-0000-0000-0000000000ab");
  auto f = probe_platform(t.path());
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->dmi_uuid, "00000000-0000-0000-0000-0000000000ab");
  EXPECT_EQ(f->virtualization_indicators,
            std::vector<std::string>{"UUID is all zeros (VM indicator)"});
  EXPECT_TRUE(f->virtualization_detected);
  EXPECT_EQ(f->chassis_base_score, 70);
  EXPECT_EQ(f->chassis_score, 0);  // 70 - 40 - 30, stopping at 0
}

// read_dmi_file tries the first path and then the second, trimming surrounding whitespace. When
// both fail, the error carries the OS reason in the form "DMI error: <reason> (os error N)".
TEST(DmiFile, VirtualPathAndTheFallbackError) {
  HostTree t;
  t.file("/sys/devices/virtual/dmi/id/product_name", "  Virtual Only \n");
  EXPECT_EQ(read_dmi_file(t.path(), "/sys/class/dmi/id/product_name",
                          "/sys/devices/virtual/dmi/id/product_name"),
            "Virtual Only");
  auto missing = read_dmi_file(t.path(), "/sys/class/dmi/id/bios_version",
                               "/sys/devices/virtual/dmi/id/bios_version");
  EXPECT_EQ(missing.error().text(), "DMI error: No such file or directory (os error 2)");
  // A directory where the file should be fails the read with its own error text.
  t.dir("/sys/devices/virtual/dmi/id/board_name");
  EXPECT_EQ(read_dmi_file(t.path(), "/sys/class/dmi/id/board_name",
                          "/sys/devices/virtual/dmi/id/board_name")
                .error()
                .text(),
            "DMI error: Is a directory (os error 21)");
}

// A file holding only a newline trims to an empty string, which differs from a missing file's
// nullopt.
TEST(DmiAttribute, EmptyFileIsEmptyNotMissing) {
  HostTree t;
  t.file("/sys/class/dmi/id/board_vendor", "\n");
  EXPECT_EQ(read_dmi_attribute(t.path(), "board_vendor"), std::optional<std::string>(""));
  EXPECT_EQ(read_dmi_attribute(t.path(), "sys_vendor"), std::nullopt);
}

// One interface to create. When device is false, no /device directory is written, which marks it
// as having no backing device.
struct Iface {
  std::string name, mac, assign;
  bool device = true;
};

struct MacCase {
  std::string what;
  std::vector<Iface> ifaces;
  std::string expected;  // a MAC, or the error text
};

// Candidates exclude lo, interfaces without a device directory, exact lower-case broadcast,
// all-zero and malformed addresses. Names other than Ethernet-style ones rank first, then assign
// types other than "0" or "+0". An empty assign type writes no file and counts as non-permanent.
// Remaining ties go to byte-wise name order, so "eth1" < "eth10" < "eth2".
TEST(PrimaryMac, SelectionOrder) {
  const std::vector<MacCase> cases = {
      {"non-ethernet name preferred",
       {{"eth0", "00:11:22:33:44:01", "0"}, {"wlp2s0", "00:11:22:33:44:02", "0"}},
       "00:11:22:33:44:02"},
      {"non-permanent preferred among ethernet names",
       {{"enp1s0", "00:11:22:33:44:01", "3"}, {"enp2s0", "00:11:22:33:44:02", "0"}},
       "00:11:22:33:44:01"},
      {"unreadable or odd assign type counts as not permanent",
       {{"enp1s0", "00:11:22:33:44:01", "0"}, {"enp2s0", "00:11:22:33:44:02", ""},
        {"enp3s0", "00:11:22:33:44:03", "x"}},
       "00:11:22:33:44:02"},
      {"\"+0\" is permanent",
       {{"enp1s0", "00:11:22:33:44:01", "+0"}, {"enp2s0", "00:11:22:33:44:02", "0"}},
       "00:11:22:33:44:01"},
      {"then by name, byte by byte, shorter prefix first",
       {{"eth10", "00:11:22:33:44:10", "0"}, {"eth1", "00:11:22:33:44:01", "0"},
        {"eth2", "00:11:22:33:44:02", "0"}},
       "00:11:22:33:44:01"},
      {"lo, bridges, broadcast, zero and short addresses are skipped",
       {{"lo", "00:11:22:33:44:00", "0"}, {"br0", "00:11:22:33:44:0b", "3", false},
        {"wlan0", "ff:ff:ff:ff:ff:ff", "0"}, {"wlan1", "00:00:00:00:00:00", "0"},
        {"wlan2", "00:11:22:33:44:5", "0"}, {"eth0", "00:11:22:33:44:e0", "0"}},
       "00:11:22:33:44:e0"},
      {"upper-case broadcast is not the exact value and stays a candidate",
       {{"eth0", "FF:FF:FF:FF:FF:FF", "0"}},
       "FF:FF:FF:FF:FF:FF"},
      {"only lo and a bridge", {{"lo", "00:00:00:00:00:00", "0", false}, {"br0", "00:11:22:33:44:0b", "3", false}},
       "MAC error: No physical MAC address found"},
  };
  // A fresh tree per case keeps interfaces from leaking between cases. /sys/class/net exists even
  // when a case adds no interfaces.
  for (const auto& c : cases) {
    HostTree t;
    t.dir("/sys/class/net");
    for (const auto& i : c.ifaces) t.interface(i.name, i.mac, i.assign, i.device);
    auto mac = select_primary_mac(t.path());
    EXPECT_EQ(mac ? *mac : mac.error().text(), c.expected) << c.what;
  }
}

// select_primary_mac fails when /sys/class/net is missing. probe_platform treats a MAC failure as
// non-fatal: it prints the warning and stores "unavailable".
TEST(PrimaryMac, MissingNetDirectoryAndTheWarning) {
  HostTree t;
  EXPECT_EQ(select_primary_mac(t.path()).error().text(),
            "MAC error: cannot read /sys/class/net: No such file or directory (os error 2)");

  t.desktop();
  // This drops desktop()'s eno1, so only lo and a device-less bridge remain, and neither
  // qualifies.
  std::filesystem::remove_all(t.at("/sys/class/net"));
  t.interface("lo", "00:00:00:00:00:00", "0", false);
  t.interface("virbr0", "52:54:00:00:00:01", "3", false);
  ::testing::internal::CaptureStderr();
  auto f = probe_platform(t.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[HARDWARE] primary MAC unavailable (MAC error: No physical MAC address found); "
            "continuing without it\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->primary_mac, "unavailable");
}

// text is the chassis_type file contents, with nullopt meaning the file is missing. cls, type and
// score are the expected class, parsed type and base score.
struct ChassisCase {
  std::optional<std::string> text;
  std::uint8_t cls, type, score;
};

// Decimal text with surrounding whitespace, a leading '+' or leading zeros parses to a u8 type.
// Types 3, 4, 7, 10, 15 and 16 map to classes 0–5, and any other type falls to class 6 with score
// 20. Text that fails to parse (a sign '-', a decimal point, values over 255, empty or missing)
// gives type 0.
TEST(Chassis, ClassTable) {
  const std::vector<ChassisCase> cases = {
      {"3", 0, 3, 70},    {"4", 1, 4, 65},      {"7", 2, 7, 80},    {"10", 3, 10, 30},
      {"15", 4, 15, 100}, {"16", 5, 16, 95},    {"9", 6, 9, 20},    {"23", 6, 23, 20},
      {"24", 6, 24, 20},  {"+3", 0, 3, 70},     {" 3\n", 0, 3, 70}, {"-3", 6, 0, 20},
      {"3.0", 6, 0, 20},  {"256", 6, 0, 20},    {"", 6, 0, 20},     {std::nullopt, 6, 0, 20},
      {"255", 6, 255, 20}, {"003", 0, 3, 70},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    auto [cls, type] = classify_chassis(text);
    EXPECT_EQ(cls, c.cls) << c.text.value_or("<missing>");
    EXPECT_EQ(type, c.type) << c.text.value_or("<missing>");
    // With no virtualization and no UUID, the score is just the class's base score.
    EXPECT_EQ(compute_chassis_score(cls, false, std::nullopt), c.score);
  }
  EXPECT_EQ(chassis_class_name(4), "Rack Mount Chassis");
  EXPECT_EQ(chassis_class_name(6), "Unknown");
}

// Virtualization subtracts 40 and a zero-prefixed UUID subtracts 30, with the result clamped at 0.
// For example, Rack Mount 100 − 40 − 30 = 30.
TEST(Chassis, Penalties) {
  EXPECT_EQ(compute_chassis_score(2, true, "4c4c4544-0042"), 40);            // Tower on a VM
  EXPECT_EQ(compute_chassis_score(6, true, std::nullopt), 0);                // Unknown 20 - 40
  EXPECT_EQ(compute_chassis_score(4, false, "00000000-0000-0000-0000-1"), 70);  // UUID alone
  EXPECT_EQ(compute_chassis_score(4, true, "00000000-0000-0000-0000-1"), 30);
  // This 22-byte zero prefix is too short to draw the UUID penalty, so only the virtualization 40
  // is taken off 100.
  EXPECT_EQ(compute_chassis_score(4, true, "00000000-0000-0000-000"), 60);  // 22 bytes: no penalty
}

// Each nullopt field stands for a DMI value that is absent.
struct VirtCase {
  std::string what;
  std::optional<std::string> product, vendor, uuid;
  std::vector<std::string> expected;
};

// Needles are case-sensitive substrings, and each matching one adds its own indicator. Output
// order follows the check order, not the field order: AWS comes before GCE even though GCE is in
// the product name.
TEST(Virtualization, IndicatorTable) {
  const std::vector<VirtCase> cases = {
      {"vendor QEMU", "Standard PC (Q35 + ICH9, 2009)", "QEMU", kUuid.data(), {"QEMU/KVM detected"}},
      {"both QEMU and KVM in the product", "QEMU KVM Virtual Machine", std::nullopt, std::nullopt,
       {"QEMU/KVM detected", "KVM detected", "Virtual Machine detected"}},
      {"Hyper-V", "Virtual Machine", "Microsoft Corporation", std::nullopt,
       {"Hyper-V detected", "Virtual Machine detected"}},
      {"case-sensitive needles", "qemu vmware", "xen", std::nullopt, {}},
      {"cloud vendors", "Google Compute Engine", "Amazon EC2", std::nullopt,
       {"AWS EC2 detected", "GCE detected"}},
      {"VMware and VirtualBox", "VMware Virtual Platform", "innotek VirtualBox", std::nullopt,
       {"VMware detected", "VirtualBox detected"}},
      {"zero-prefixed UUID", "OptiPlex", "Dell", "00000000-0000-0000-0000-000000000001",
       {"UUID is all zeros (VM indicator)"}},
      {"Xen vendor", "HVM domU", "Xen", std::nullopt, {"Xen detected"}},
      {"physical", "OptiPlex", "Dell Inc.", kUuid.data(), {}},
  };
  // One empty tree serves every case. It has no /proc/xen or /sys/hypervisor, so only the string
  // arguments can add indicators.
  HostTree t;
  for (const auto& c : cases) {
    // The view points into c's strings, which outlive the call in each iteration.
    auto v = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    EXPECT_EQ(collect_virtualization_indicators(t.path(), v(c.product), v(c.vendor), v(c.uuid)),
              c.expected)
        << c.what;
  }
}

// The presence of /proc/xen adds one indicator, and the trimmed contents of /sys/hypervisor/type
// add "Hypervisor: <type>". A blank type file adds nothing.
TEST(Virtualization, XenAndHypervisorFiles) {
  HostTree t;
  t.dir("/proc/xen");
  t.file("/sys/hypervisor/type", "xen\n");
  EXPECT_EQ(collect_virtualization_indicators(t.path(), std::nullopt, std::nullopt, std::nullopt),
            (std::vector<std::string>{"Xen hypervisor detected", "Hypervisor: xen"}));
  HostTree blank;
  blank.file("/sys/hypervisor/type", " \n");
  EXPECT_TRUE(
      collect_virtualization_indicators(blank.path(), std::nullopt, std::nullopt, std::nullopt)
          .empty());
}

// The physical desktop has no indicators and keeps the Desktop base of 70. The VM tree's QEMU
// vendor and chassis 7 give 80 − 40 = 40.
TEST(ProbePlatform, PhysicalDesktopAndVirtualTower) {
  HostTree t;
  t.desktop();
  auto f = probe_platform(t.path());
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->dmi_uuid, kUuid);
  EXPECT_EQ(f->product_name, "OptiPlex 7090");
  EXPECT_EQ(f->bios_version, "1.2.3");
  EXPECT_EQ(f->primary_mac, "3c:ec:ef:12:34:56");
  EXPECT_EQ(f->board_vendor, "Dell Inc.");
  EXPECT_EQ(f->sys_vendor, "Dell Inc.");
  EXPECT_FALSE(f->virtualization_detected);
  EXPECT_EQ(f->chassis_class, 0);
  EXPECT_EQ(f->chassis_type, 3);
  EXPECT_EQ(f->chassis_score, 70);

  HostTree vm;
  vm.desktop();
  vm.file("/sys/class/dmi/id/sys_vendor", "QEMU\n");
  vm.file("/sys/class/dmi/id/chassis_type", "7\n");
  std::filesystem::remove(vm.at("/sys/class/dmi/id/board_vendor"));
  auto g = probe_platform(vm.path());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->virtualization_indicators, std::vector<std::string>{"QEMU/KVM detected"});
  EXPECT_EQ(g->chassis_base_score, 80);
  EXPECT_EQ(g->chassis_score, 40);
  // A missing board_vendor is an optional attribute and becomes an empty string, not an error.
  EXPECT_EQ(g->board_vendor, "");
}

// A missing bios_version is fatal: probe_platform returns the DMI read error instead of a partial
// result, unlike the MAC case.
TEST(ProbePlatform, FatalProbesStopTheEvaluation) {
  HostTree t;
  t.desktop();
  std::filesystem::remove(t.at("/sys/class/dmi/id/bios_version"));
  EXPECT_EQ(probe_platform(t.path()).error().text(),
            "DMI error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qvx::hardware
