#include "crypto/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvx::crypto {

void random_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // Blocking mode (flags 0): waits once at boot until the pool is seeded, never returns
    // predictable bytes.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : EIO;
    std::fprintf(stderr, "fatal: the operating system's random source failed: %s\n",
                 std::strerror(err));
    std::abort();
  }
}

}  // namespace qvx::crypto
