#pragma once
#include <chrono>
#include <cstdint>

namespace qvx::util {

// Whole seconds since the Unix epoch from the system clock; 0 when the clock reads earlier.
inline std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace qvx::util
