#include "client/enroll/base64url.hpp"

#include <fmt/format.h>

namespace qvx::client::enroll {
namespace {

// The 6-bit value of an alphabet character, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::unexpected<std::string> invalid_byte(unsigned char c, std::size_t offset) {
  return std::unexpected(fmt::format("Invalid byte {}, offset {}.", c, offset));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(std::string_view text) {
  // A run of '=' that ends the text is padding; '=' anywhere else is an ordinary bad byte.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;

  for (std::size_t i = 0; i < body; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (sextet(c) < 0) return invalid_byte(c, i);
  }
  if (body < text.size()) {
    // Padding can only stand where a group has two or three characters already.
    if (body % 4 < 2) return invalid_byte('=', body);
    return std::unexpected(std::string("Invalid padding"));
  }
  if (body % 4 == 1) return std::unexpected(std::string("Encoded text cannot have a 6-bit remainder."));

  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What is left over are the low bits of the final character; a canonical encoder writes zeros.
  if (bits > 0 && acc != 0) {
    auto last = static_cast<unsigned char>(text[body - 1]);
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, body - 1));
  }
  return out;
}

}  // namespace qvx::client::enroll
