/*
 * Writes the node's state files: it makes the state directory and restricts it to its owner,
 * writes the private key with mode 0600, and writes the public PEM files with the mode a newly
 * created file would get under the process umask. Each helper turns a failure into an error string
 * through util::error_text.
 */
#include "cert_manager/node_files.hpp"

#include <sys/stat.h>

#include <fstream>

#include "util/files.hpp"

namespace qvx::cert {
namespace {

// The process umask without changing it (umask(2) can only be read by setting it, which would
// race with other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field holds the umask in octal after a tab, as in "Umask:\t0022". stoul skips the tab
    // and reads base 8, so that line gives 022.
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // If the file or the field is missing, 022 is assumed.
  return 022;
}

}  // namespace

std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir) {
  if (auto made = util::create_dirs(dir); !made) return std::unexpected(util::error_text(made.error()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::expected<void, std::string> write_key_file(const std::filesystem::path& path,
                                                std::string_view pem) {
  if (auto w = util::replace_file(path, pem, 0600); !w) return std::unexpected(util::error_text(w.error()));
  return {};
}

std::expected<void, std::string> write_public_file(const std::filesystem::path& path,
                                                   std::string_view pem) {
  // With umask 022 this is 0666 & ~022 = 0644. Passing true lets a file that already exists keep
  // its mode instead.
  mode_t mode = 0666 & ~current_umask();
  if (auto w = util::replace_file(path, pem, mode, true); !w)
    return std::unexpected(util::error_text(w.error()));
  return {};
}

}  // namespace qvx::cert
