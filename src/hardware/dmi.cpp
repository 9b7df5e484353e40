/*
 * Reads DMI identity files below root, trying the class path before the devices path and trimming
 * whitespace from each value.
 */
#include <string>

#include "hardware/host_path.hpp"
#include "hardware/platform.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvx::hardware {
namespace {

constexpr std::string_view kZeroUuid = "00000000-0000-0000-0000-000000000000";

std::optional<std::string> read_trimmed(const std::filesystem::path& root, std::string_view abs) {
  auto text = util::read_file(host_path(root, abs));
  // Only a failed read counts as absent; an empty file yields an empty string, which stops
  // read_dmi_attribute from trying its second path.
  if (!text) return std::nullopt;
  return std::string(util::trim(*text));
}

}  // namespace

std::optional<std::string> read_dmi_attribute(const std::filesystem::path& root,
                                              std::string_view name) {
  std::string n(name);
  if (auto v = read_trimmed(root, "/sys/class/dmi/id/" + n)) return v;
  return read_trimmed(root, "/sys/devices/virtual/dmi/id/" + n);
}

std::expected<std::string, HardwareError> read_dmi_uuid(const std::filesystem::path& root) {
  for (std::string_view abs :
       {"/sys/class/dmi/id/product_uuid", "/sys/devices/virtual/dmi/id/product_uuid"}) {
    auto uuid = read_trimmed(root, abs);
    // Skips an empty value or the all-zero UUID and tries the next path; a UUID that is zeroed
    // only in part is accepted.
    if (uuid && !uuid->empty() && *uuid != kZeroUuid) return *uuid;
  }
  return std::unexpected(HardwareError{HardwareError::Kind::Dmi, "DMI UUID not found"});
}

std::expected<std::string, HardwareError> read_dmi_file(const std::filesystem::path& root,
                                                        std::string_view primary_path,
                                                        std::string_view fallback_path) {
  if (auto v = read_trimmed(root, primary_path)) return *v;
  // The primary path's read error is dropped; only the fallback's error reaches the caller.
  auto text = util::read_file(host_path(root, fallback_path));
  if (!text) return std::unexpected(HardwareError{HardwareError::Kind::Dmi, util::error_text(text.error())});
  return std::string(util::trim(*text));
}

}  // namespace qvx::hardware
