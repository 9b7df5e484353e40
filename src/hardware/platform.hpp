#pragma once
// Platform facts from sysfs and procfs: DMI identity, the primary MAC, the chassis class with
// its trust score, and signs of virtualisation. Plain blocking reads below `root`; nothing is
// written and nothing is cached between calls.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardware/hardware_error.hpp"

namespace qvx::hardware {

struct PlatformFacts {
  std::string dmi_uuid;      // never empty, never the all-zero UUID
  std::string product_name;  // may be empty
  std::string bios_version;  // may be empty
  std::string primary_mac;   // "aa:bb:cc:dd:ee:ff" as sysfs writes it, or "unavailable"
  std::string board_vendor;  // empty when unreadable
  std::string sys_vendor;    // empty when unreadable
  std::vector<std::string> virtualization_indicators;  // in detection order
  std::uint8_t chassis_class = 6;
  std::uint8_t chassis_type = 0;  // SMBIOS code as read; 0 when missing or unparsable
  bool virtualization_detected = false;
  std::uint8_t chassis_base_score = 20;
  std::uint8_t chassis_score = 20;
};

// Chassis table: index 0..6 -> "Desktop", ..., "Unknown" and its base score. Indices past the
// table read as "Unknown".
std::string_view chassis_class_name(std::uint8_t chassis_class);
std::uint8_t chassis_class_base_score(std::uint8_t chassis_class);

// Unsigned 8-bit decimal as sysfs attributes are parsed: optional "+", digits only, <= 255.
std::optional<std::uint8_t> parse_u8(std::string_view text);

// /sys/class/dmi/id/<name>, else /sys/devices/virtual/dmi/id/<name>; trimmed; nothing when both
// reads fail (an empty file is an empty string).
std::optional<std::string> read_dmi_attribute(const std::filesystem::path& root,
                                              std::string_view name);

// The product UUID from either DMI path, refusing empty and the all-zero UUID.
// Error: Dmi "DMI UUID not found".
std::expected<std::string, HardwareError> read_dmi_uuid(const std::filesystem::path& root);

// Trimmed text of the host file `primary_path`, else of `fallback_path`. Error: Dmi with the
// operating-system error text of the fallback read.
std::expected<std::string, HardwareError> read_dmi_file(const std::filesystem::path& root,
                                                        std::string_view primary_path,
                                                        std::string_view fallback_path);

// The MAC of the preferred interface with a backing device. Error: Mac
// "cannot read /sys/class/net: {}" or "No physical MAC address found".
std::expected<std::string, HardwareError> select_primary_mac(const std::filesystem::path& root);

// (chassis_class, chassis_type) from the chassis_type attribute text (nothing when missing).
std::pair<std::uint8_t, std::uint8_t> classify_chassis(std::optional<std::string_view> text);

// Indicator labels from the DMI attributes (nothing when missing), /proc/xen and
// /sys/hypervisor/type.
std::vector<std::string> collect_virtualization_indicators(
    const std::filesystem::path& root, std::optional<std::string_view> product_name_attr,
    std::optional<std::string_view> sys_vendor_attr,
    std::optional<std::string_view> product_uuid_attr);

// Base score of the class, minus 40 on a virtual machine, minus 30 for a zero-prefixed UUID,
// each stopping at 0.
std::uint8_t compute_chassis_score(std::uint8_t chassis_class, bool virtualization_detected,
                                   std::optional<std::string_view> product_uuid_attr);

// All probes in order. Fatal: the DMI UUID, product name and BIOS version (Dmi errors). A MAC
// failure prints the "[HARDWARE] primary MAC unavailable" warning and yields "unavailable".
std::expected<PlatformFacts, HardwareError> probe_platform(const std::filesystem::path& root);

}  // namespace qvx::hardware
