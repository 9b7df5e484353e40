#include "util/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace qvx::util {
namespace {
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console is not the program's failure
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void print_out(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void print_err(std::string_view text) { write_fd(STDERR_FILENO, text); }

}  // namespace qvx::util
