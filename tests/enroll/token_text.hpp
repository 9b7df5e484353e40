#pragma once
// Builds token texts for tests: base64url without padding of any payload text.
#include <string>
#include <string_view>

namespace qvx::testing {

inline std::string b64url(std::string_view bytes) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(abc[(acc >> (bits -= 6)) & 63]);
  }
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace qvx::testing
