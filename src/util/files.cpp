/*
 * Blocking POSIX file helpers that turn errno into std::error_code. The Fd guard closes each
 * descriptor on every return. write_all, shared by write_file and replace_file, loops over partial
 * writes and EINTR. replace_file writes a temporary sibling, fsyncs it, sets its bits and renames
 * it over the target.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace qvx::util {
namespace {

// Must run straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string error_text(const std::error_code& ec) {
  // Both categories carry errno values here, so they get the strerror text with the number; other
  // categories use their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return errno_text(ec.value());
  return ec.message();
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(last_error());
  std::string out;
  char buf[16384];
  // Reads in 16 KiB chunks until read returns 0, so the file size never has to be known in
  // advance.
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view data, mode_t mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return std::unexpected(last_error());
  return write_all(f.fd, data);
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view data, mode_t mode,
                                                  bool keep_existing_mode) {
  if (keep_existing_mode) {
    struct stat st {};
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type; if stat fails,
    // e.g. the file does not exist yet, mode stays as passed.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  std::filesystem::path dir = path.parent_path();
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  // The temporary sits beside the target so rename stays on one filesystem: "dir/key.pem" gives
  // "dir/.key.pem.XXXXXX", and a bare name is placed under ".".
  std::string tmpl = (dir.empty() ? std::filesystem::path(".") : dir) / name;
  Fd f{::mkostemp(tmpl.data(), O_CLOEXEC)};  // created 0600: key material is never exposed
  if (f.fd < 0) return std::unexpected(last_error());
  // mkostemp rewrites the X's in tmpl in place, so tmpl names the real temporary for both unlink
  // and rename.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(tmpl.c_str());
    return std::unexpected(ec);
  };
  if (auto w = write_all(f.fd, data); !w) return fail(w.error());
  // fsync comes before rename so the name never points at unwritten data; last_error is evaluated
  // as fail's argument, before its unlink can change errno.
  if (::fsync(f.fd) != 0) return fail(last_error());
  if (::fchmod(f.fd, mode) != 0) return fail(last_error());
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace qvx::util
