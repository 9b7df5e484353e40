#pragma once
// Blocking file helpers. Every write that replaces a file goes through a temporary file in the
// same directory and a rename, so a crash or a full disk never leaves a truncated file behind.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qvx::util {

// The operating system's text for an error code, e.g. "No such file or directory (os error 2)".
std::string error_text(const std::error_code& ec);
std::string errno_text(int err);

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents (0777 before the umask). An existing directory is fine.
std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir);

// Replaces `path` with `data`: temporary file (0600) in the same directory, data, fsync,
// permission bits, rename. The bits are `mode` for a new file; an existing file keeps its own
// when `keep_existing_mode` is set. On failure the temporary file is removed and `path` is
// untouched.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view data, mode_t mode,
                                                  bool keep_existing_mode = false);

// Writes `data` as the whole content of `path`, creating it with `mode` (before the umask) or
// truncating it. Used where the caller manages its own temporary name.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view data, mode_t mode);

}  // namespace qvx::util
