#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

#include "crypto/random.hpp"

using namespace qvx::crypto;

// Nonces across several batch refills never repeat.
TEST(Random, PublicBytesNeverRepeat) {
  std::set<std::array<std::uint8_t, 12>> seen;
  for (int i = 0; i < 3000; ++i) {
    std::array<std::uint8_t, 12> nonce;
    random_public_bytes(nonce);
    EXPECT_TRUE(seen.insert(nonce).second) << i;
  }
}

// A child process must not hand out the bytes its parent still holds in its batch.
TEST(Random, ForkedChildDrawsOtherBytesThanItsParent) {
  std::array<std::uint8_t, 12> warm;
  random_public_bytes(warm);  // the parent now holds a partly used batch
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<std::uint8_t, 32> child;
    random_public_bytes(child);
    const bool ok = ::write(fds[1], child.data(), child.size()) == static_cast<ssize_t>(child.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 32> from_child{};
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), 32);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::array<std::uint8_t, 32> parent;
  random_public_bytes(parent);
  EXPECT_NE(parent, from_child);
}

TEST(Random, SecretBytesFillTheWholeBuffer) {
  // 64 zero bytes from a working source has probability 2^-512.
  std::array<std::uint8_t, 64> a{};
  random_bytes(a);
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  EXPECT_NE(random_array<32>(), random_array<32>());
}
