#pragma once
// Every probe reads the host below a root directory: "/" on a real host, a fixture tree in
// tests. Messages keep naming the host path ("/sys/class/net"), never the joined one.
#include <filesystem>
#include <string_view>

namespace qvx::hardware {

// `root` joined with the absolute host path `abs` ("/" + "/dev/tpm0" is "/dev/tpm0").
inline std::filesystem::path host_path(const std::filesystem::path& root, std::string_view abs) {
  return root / std::filesystem::path(abs).relative_path();
}

}  // namespace qvx::hardware
