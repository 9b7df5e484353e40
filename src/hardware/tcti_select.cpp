/*
 * Picks the TPM transport configuration as a "name:conf" string. The first environment variable,
 * in the order TPM2TOOLS_TCTI, TCTI, TEST_TCTI, that is set and valid UTF-8 is normalised by
 * parse_tcti. If parsing fails, or no variable qualifies, the first device node that exists below
 * root is chosen, and it must also open read-only. Failures come back as TctiSelectionError texts,
 * which the report prints.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "hardware/host_path.hpp"
#include "hardware/tpm_probe.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvx::hardware {
namespace {

// "key=value,key=value" with the keys `k1` and `k2` only; both values default.
bool parse_pairs(std::string_view conf, std::string_view k1, std::string& v1, std::string_view k2,
                 std::string& v2) {
  // Splits on commas. An item without "=", with an empty value, or with any other key rejects the
  // whole string. A repeated key keeps its last value, and an empty conf keeps both defaults.
  // Example: "host=h,port=2322" sets both values.
  while (!conf.empty()) {
    auto comma = conf.find(',');
    std::string_view item = conf.substr(0, comma);
    conf = comma == std::string_view::npos ? std::string_view{} : conf.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (value.empty()) return false;
    if (key == k1) {
      v1 = value;
    } else if (key == k2) {
      v2 = value;
    } else {
      return false;
    }
  }
  return true;
}

// The five-digit cap keeps v from overflowing. Example: "65536" passes the length check but fails
// the range, while "02321" is accepted as 2321.
bool valid_port(const std::string& p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

// Examples: "swtpm" gives "swtpm:host=localhost,port=2321", "device" gives "device:/dev/tpm0",
// "device:/dev/x" keeps its path unchecked, and "mssim:port=x" gives nothing. Any other name gives
// nothing.
std::optional<std::string> parse_tcti(std::string_view value) {
  auto colon = value.find(':');
  std::string_view name = value.substr(0, colon);
  std::string_view conf = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
  if (name == "device") {
    return fmt::format("device:{}", conf.empty() ? std::string_view("/dev/tpm0") : conf);
  }
  if (name == "mssim" || name == "swtpm") {
    std::string host = "localhost", port = "2321";
    if (!parse_pairs(conf, "host", host, "port", port) || !valid_port(port)) return std::nullopt;
    return fmt::format("{}:host={},port={}", name, host, port);
  }
  if (name == "tabrmd") {
    std::string bus_name = "com.intel.tss2.Tabrmd", bus_type = "system";
    if (!parse_pairs(conf, "bus_name", bus_name, "bus_type", bus_type)) return std::nullopt;
    // Only the bus types "system" and "session" are accepted.
    if (bus_type != "system" && bus_type != "session") return std::nullopt;
    return fmt::format("tabrmd:bus_name={},bus_type={}", bus_name, bus_type);
  }
  return std::nullopt;
}

std::expected<std::string, TctiSelectionError> select_tcti(const std::filesystem::path& root) {
  for (const char* var : {"TPM2TOOLS_TCTI", "TCTI", "TEST_TCTI"}) {
    const char* v = std::getenv(var);
    // An unset or non-UTF-8 variable is skipped, and the next one is tried in its place.
    if (!v || !util::is_valid_utf8(v)) continue;
    // The first variable that is set decides; an unparsable one falls through to the devices.
    if (auto conf = parse_tcti(v)) return *conf;
    break;
  }
  std::filesystem::path device;
  struct stat st {};
  // The resource-manager node is preferred over the raw device. Both are resolved below root with
  // host_path, and only their existence is tested here.
  for (std::string_view candidate : {"/dev/tpmrm0", "/dev/tpm0"}) {
    auto p = host_path(root, candidate);
    if (::stat(p.c_str(), &st) == 0) {
      device = p;
      break;
    }
  }
  if (device.empty())
    return std::unexpected(
        TctiSelectionError{"no TPM TCTI: set TPM2TOOLS_TCTI or expose /dev/tpmrm0"});
  // The device is opened only to check access. The descriptor is closed at once, and the transport
  // opens the device again from the returned string.
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // Permission errors get a hint about group membership; any other errno gets a generic text.
    if (err == EACCES || err == EPERM) {
      return std::unexpected(TctiSelectionError{fmt::format(
          "TPM device {} exists but is not accessible ({}). Run as root or add your user to the "
          "'tss' group: sudo usermod -aG tss $USER (then log out and back in)",
          device.string(), util::errno_text(err))});
    }
    return std::unexpected(TctiSelectionError{fmt::format(
        "TPM device {} is present but unusable: {}", device.string(), util::errno_text(err))});
  }
  ::close(fd);
  return "device:" + device.string();
}

}  // namespace qvx::hardware
