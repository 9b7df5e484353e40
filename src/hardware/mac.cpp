#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <tuple>

#include "hardware/host_path.hpp"
#include "hardware/platform.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace qvx::hardware {
namespace {

struct MacCandidate {
  bool ethernet_name;
  bool permanent;
  std::string name;
  std::string mac;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<MacCandidate> candidate(const std::filesystem::path& net, const std::string& name) {
  if (name == "lo") return std::nullopt;
  // Bridges, tunnels and virtual pairs have no backing device and never carry the identity.
  if (!entry_exists(net / name / "device")) return std::nullopt;
  auto address = util::read_file(net / name / "address");
  if (!address) return std::nullopt;
  std::string mac(util::trim(*address));
  if (mac.size() != 17 || mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff")
    return std::nullopt;
  bool permanent = false;
  if (auto assign = util::read_file(net / name / "addr_assign_type")) {
    auto v = parse_u8(util::trim(*assign));
    permanent = v && *v == 0;
  }
  bool ethernet = name.starts_with("en") || name.starts_with("eth");
  return MacCandidate{ethernet, permanent, name, std::move(mac)};
}

}  // namespace

std::expected<std::string, HardwareError> select_primary_mac(const std::filesystem::path& root) {
  auto net = host_path(root, "/sys/class/net");
  std::unique_ptr<DIR, DirCloser> dir(::opendir(net.c_str()));
  if (!dir) {
    return std::unexpected(HardwareError{
        HardwareError::Kind::Mac, "cannot read /sys/class/net: " + util::errno_text(errno)});
  }
  std::vector<MacCandidate> found;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) break;  // end of listing, or a read error that ends it with what was seen
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto c = candidate(net, name)) found.push_back(std::move(*c));
  }
  if (found.empty())
    return std::unexpected(HardwareError{HardwareError::Kind::Mac, "No physical MAC address found"});
  // The order decides the identity of hosts without a TPM, so it is kept exactly: names not
  // starting with en/eth first, then non-permanent addresses, then the name byte by byte.
  auto best = std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ethernet_name, a.permanent, a.name) <
           std::tie(b.ethernet_name, b.permanent, b.name);
  });
  return best->mac;
}

}  // namespace qvx::hardware
