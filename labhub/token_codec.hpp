#pragma once
// The enrollment token as the hub mints and reads it: base64url (no padding) of a JSON object
// with nine members.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::labhub {

struct TokenClaims {
  std::uint8_t v = 1;
  std::string hub_mesh;
  std::string hub_api;
  std::string ca_fp;
  std::string secret;
  std::optional<std::string> tenant;
  std::uint64_t exp = 0;
  std::string nonce;
  std::optional<std::string> bind_fp;
};

std::string base64url_encode(std::string_view bytes);

// The token text: members in their fixed order, compact JSON, base64url without padding.
std::string encode_token(const TokenClaims& claims);

// What the hub needs from a presented token to find its record: nonce and secret. Surrounding
// white space and trailing '.' characters are ignored, as clients do; the object and the
// positional array form are both read.
struct PresentedToken {
  std::string nonce;
  std::string secret;
};
std::expected<PresentedToken, std::string> read_presented_token(std::string_view text);

}  // namespace qvx::labhub
