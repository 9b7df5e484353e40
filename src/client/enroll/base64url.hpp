#pragma once
// Base64 with the URL-safe alphabet and no padding, the wire form of an enrollment token.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client::enroll {

// Decodes `text`. The error is the decoder's reason, one of
//   "Invalid byte {}, offset {}."          a byte outside the alphabet (value in decimal)
//   "Encoded text cannot have a 6-bit remainder."
//   "Invalid last symbol {}, offset {}."   the final character carries non-zero leftover bits
//   "Invalid padding"                       '=' padding, which this form never has
// Empty text decodes to zero bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(std::string_view text);

}  // namespace qvx::client::enroll
