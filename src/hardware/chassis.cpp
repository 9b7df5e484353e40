/*
 * Classifies the DMI chassis type, collects virtualization hints from DMI strings and hypervisor
 * entries below root, and scores the chassis. classify_chassis yields an index into kChassis,
 * whose base score compute_chassis_score lowers when indicators were found or the UUID starts with
 * zeros. Any index past the table falls back to the Unknown row.
 */
#include <sys/stat.h>

#include <array>

#include "hardware/host_path.hpp"
#include "hardware/platform.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvx::hardware {
namespace {

struct ChassisRow {
  std::string_view name;
  std::uint8_t base_score;
};

constexpr std::array<ChassisRow, 7> kChassis{{
    {"Desktop", 70},
    {"Low Profile Desktop", 65},
    {"Tower", 80},
    {"Laptop/Notebook", 30},
    {"Rack Mount Chassis", 100},
    {"Sealed-Case PC", 95},
    {"Unknown", 20},
}};
// Index of the "Unknown" row; every lookup past the table falls back to it, and classify_chassis
// returns it for each unlisted code.
constexpr std::uint8_t kUnknown = 6;

struct Needle {
  std::string_view needle;
  std::string_view label;
};

constexpr std::array<Needle, 9> kNeedles{{
    {"QEMU", "QEMU/KVM detected"},
    {"KVM", "KVM detected"},
    {"VMware", "VMware detected"},
    {"VirtualBox", "VirtualBox detected"},
    {"Microsoft Corporation", "Hyper-V detected"},
    {"Xen", "Xen detected"},
    {"Amazon EC2", "AWS EC2 detected"},
    {"Google Compute Engine", "GCE detected"},
    {"Virtual Machine", "Virtual Machine detected"},
}};

// True only for a present UUID of at least 23 characters that starts with the zero groups; the
// tail may be anything, so partly zeroed UUIDs count too.
bool zero_prefixed_uuid(std::optional<std::string_view> uuid) {
  return uuid && uuid->size() >= 23 && uuid->starts_with("00000000-0000-0000-0000");
}

std::uint8_t saturating_sub(std::uint8_t v, std::uint8_t d) {
  return v > d ? static_cast<std::uint8_t>(v - d) : 0;
}

}  // namespace

std::string_view chassis_class_name(std::uint8_t c) {
  return kChassis[c < kChassis.size() ? c : kUnknown].name;
}

std::uint8_t chassis_class_base_score(std::uint8_t c) {
  return kChassis[c < kChassis.size() ? c : kUnknown].base_score;
}

// Accepts one optional '+' followed by decimal digits only, and stops at the first value above 255
// so long inputs cannot overflow: "+023" gives 23, while "", "+", "-1" and "256" give nullopt.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// Returns the class index and the raw SMBIOS code, with code 0 when the text is missing or
// unparsable; for example " 9\n" trims to 9 and maps to {kUnknown, 9}.
std::pair<std::uint8_t, std::uint8_t> classify_chassis(std::optional<std::string_view> text) {
  if (!text) return {kUnknown, 0};
  auto type = parse_u8(util::trim(*text));
  if (!type) return {kUnknown, 0};
  // Only these SMBIOS codes name a class; every other code (9 Laptop, 23 Rack Mount, ...) is
  // Unknown on purpose, since the score table was calibrated on them alone.
  switch (*type) {
    case 3: return {0, *type};
    case 4: return {1, *type};
    case 7: return {2, *type};
    case 10: return {3, *type};
    case 15: return {4, *type};
    case 16: return {5, *type};
    default: return {kUnknown, *type};
  }
}

std::vector<std::string> collect_virtualization_indicators(
    const std::filesystem::path& root, std::optional<std::string_view> product_name_attr,
    std::optional<std::string_view> sys_vendor_attr,
    std::optional<std::string_view> product_uuid_attr) {
  std::vector<std::string> out;
  std::string_view product = product_name_attr.value_or("");
  std::string_view vendor = sys_vendor_attr.value_or("");
  // A needle adds its label once even when both strings contain it, but one string can hit several
  // needles, so labels may overlap.
  for (const auto& n : kNeedles) {
    if (product.find(n.needle) != std::string_view::npos ||
        vendor.find(n.needle) != std::string_view::npos)
      out.emplace_back(n.label);
  }
  if (zero_prefixed_uuid(product_uuid_attr)) out.emplace_back("UUID is all zeros (VM indicator)");
  struct stat st {};
  if (::stat(host_path(root, "/proc/xen").c_str(), &st) == 0)
    out.emplace_back("Xen hypervisor detected");
  auto hv = host_path(root, "/sys/hypervisor/type");
  if (::stat(hv.c_str(), &st) == 0) {
    if (auto text = util::read_file(hv)) {
      auto t = util::trim(*text);
      if (!t.empty()) out.push_back("Hypervisor: " + std::string(t));
    }
  }
  return out;
}

std::uint8_t compute_chassis_score(std::uint8_t chassis_class, bool virtualization_detected,
                                   std::optional<std::string_view> product_uuid_attr) {
  // Both penalties stop at zero: a Tower (80) with indicators and a zeroed UUID gives 80-40=40,
  // then 40-30=10, while a Laptop (30) with indicators already reaches 0.
  std::uint8_t score = chassis_class_base_score(chassis_class);
  if (virtualization_detected) score = saturating_sub(score, 40);
  if (zero_prefixed_uuid(product_uuid_attr)) score = saturating_sub(score, 30);
  return score;
}

}  // namespace qvx::hardware
