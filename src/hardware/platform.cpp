/*
 * Gathers the platform facts used for identity and scoring from the host below root. The DMI UUID,
 * product name and BIOS version are required, and the first one to fail ends the probe with its
 * error. The MAC is optional and is replaced by a marker with a warning. Chassis, vendor and
 * virtualization facts come from separate attribute reads whose absence only yields defaults.
 */
#include "hardware/platform.hpp"

#include "util/console.hpp"

namespace qvx::hardware {
namespace {

// The view borrows the optional's string, so it is valid only while that local lives; each use
// below passes it straight into a call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

std::expected<PlatformFacts, HardwareError> probe_platform(const std::filesystem::path& root) {
  PlatformFacts f;
  auto uuid = read_dmi_uuid(root);
  if (!uuid) return std::unexpected(uuid.error());
  f.dmi_uuid = std::move(*uuid);
  auto product = read_dmi_file(root, "/sys/class/dmi/id/product_name",
                               "/sys/devices/virtual/dmi/id/product_name");
  if (!product) return std::unexpected(product.error());
  f.product_name = std::move(*product);
  auto bios = read_dmi_file(root, "/sys/class/dmi/id/bios_version",
                            "/sys/devices/virtual/dmi/id/bios_version");
  if (!bios) return std::unexpected(bios.error());
  f.bios_version = std::move(*bios);

  if (auto mac = select_primary_mac(root)) {
    f.primary_mac = std::move(*mac);
  } else {
    util::print_err("[HARDWARE] primary MAC unavailable (" + mac.error().text() +
                    "); continuing without it\n");
    f.primary_mac = "unavailable";
  }

  auto chassis = read_dmi_attribute(root, "chassis_type");
  std::tie(f.chassis_class, f.chassis_type) = classify_chassis(view(chassis));

  auto board_vendor = read_dmi_attribute(root, "board_vendor");
  auto sys_vendor = read_dmi_attribute(root, "sys_vendor");
  auto product_attr = read_dmi_attribute(root, "product_name");
  // Unlike read_dmi_uuid, this read keeps an all-zero UUID, which is exactly what the zero-prefix
  // checks look for.
  auto uuid_attr = read_dmi_attribute(root, "product_uuid");
  f.board_vendor = board_vendor.value_or("");
  f.sys_vendor = sys_vendor.value_or("");

  f.virtualization_indicators =
      collect_virtualization_indicators(root, view(product_attr), view(sys_vendor), view(uuid_attr));
  // Any single indicator marks the host as virtualized, which costs 40 points in the score.
  f.virtualization_detected = !f.virtualization_indicators.empty();
  f.chassis_base_score = chassis_class_base_score(f.chassis_class);
  f.chassis_score =
      compute_chassis_score(f.chassis_class, f.virtualization_detected, view(uuid_attr));
  return f;
}

}  // namespace qvx::hardware
