#include "crypto/random.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

// Bumped in the child of every fork(); a batch drawn under another value is discarded.
std::atomic<unsigned> fork_generation{0};

struct PublicBatch {
  std::uint8_t bytes[4096];
  std::size_t used = sizeof bytes;  // empty until the first refill
  unsigned generation = 0;
};

}  // namespace

void random_public_bytes(std::span<std::uint8_t> out) noexcept {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local PublicBatch batch;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (batch.generation != generation) {
    batch.used = sizeof batch.bytes;
    batch.generation = generation;
  }
  while (!out.empty()) {
    if (batch.used == sizeof batch.bytes) {
      random_bytes(batch.bytes);
      batch.used = 0;
    }
    const std::size_t n = std::min(out.size(), sizeof batch.bytes - batch.used);
    std::copy_n(batch.bytes + batch.used, n, out.begin());
    std::fill_n(batch.bytes + batch.used, n, 0);  // handed out once
    batch.used += n;
    out = out.subspan(n);
  }
}

}  // namespace qvx::crypto
