#pragma once
// Writing the node files: the directory made private first, every file replaced through a
// temporary file and a rename so a crash never leaves a half-written key or certificate.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::cert {

// Creates the state directory with its parents and sets it to 0700 (a failure to set the mode
// is ignored). Error: the operating system's text.
std::expected<void, std::string> prepare_state_dir(const std::filesystem::path& dir);

// node.key: always 0600.
std::expected<void, std::string> write_key_file(const std::filesystem::path& path,
                                                std::string_view pem);

// node.csr, node.crt, ca.crt: the default file mode for a new file (0666 minus the umask), an
// existing file keeps its own.
std::expected<void, std::string> write_public_file(const std::filesystem::path& path,
                                                   std::string_view pem);

}  // namespace qvx::cert
