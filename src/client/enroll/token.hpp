#pragma once
// The enrollment token: the credential an operator mints on the hub and hands to the client.
// The client sends the token text to the hub unchanged and reads from it only what it needs to
// reach and trust the hub.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::client::enroll {

struct EnrollToken {
  std::uint8_t v = 0;                   // format version; not interpreted
  std::string hub_mesh;                 // "host:port"; only the host is used
  std::string hub_api;                  // dashboard API base URL
  std::string ca_fp;                    // lower-case hex SHA-256 of the mesh CA's DER
  std::string secret;                   // reaches the hub only inside the token text
  std::optional<std::string> tenant;
  std::uint64_t exp = 0;                // expiry, seconds since the Unix epoch
  std::string nonce;
  std::optional<std::string> bind_fp;   // SPKI fingerprint of the one CSR it may be redeemed with

  bool operator==(const EnrollToken&) const = default;
};

inline constexpr std::uint16_t kDefaultRelayPort = 8890;

// The <TOKEN> argument names a file or is the token itself: the trimmed file content when the
// file reads as UTF-8 text, else the trimmed argument. A failed read is not an error.
std::string read_token_text(std::string_view argument);

// The copy of the token text that is decoded: trimmed again, trailing '.' characters removed.
std::string_view token_working_copy(std::string_view token_text);

// "invalid enrollment token encoding: {}" or "invalid enrollment token payload: {}".
std::expected<EnrollToken, std::string> decode_enroll_token(std::string_view token_text);

// Decodes an already base64-decoded payload: a JSON object, or an array of the values in
// member order. The error is the payload reason alone, without the prefix above.
std::expected<EnrollToken, std::string> parse_token_payload(std::string_view json);

// "enrollment token expired at {} (now {})" once now >= exp.
std::expected<void, std::string> check_token_expiry(const EnrollToken& token, std::uint64_t now);

// Compares bind_fp with the local SPKI fingerprint byte for byte. On a match prints
// "[Client] token is bound to this CSR ✓" on standard output; without bind_fp does nothing.
std::expected<void, std::string> check_csr_binding(const EnrollToken& token,
                                                   std::string_view local_spki_fingerprint,
                                                   const std::filesystem::path& csr_path);

// QUORVEX_RELAY_PORT when its whole value is an unsigned 16-bit decimal ('+' allowed), else 8890.
std::uint16_t relay_port();

// The relay endpoint on the host of hub_mesh: same host, the relay port. The port written in
// hub_mesh is validated and otherwise ignored.
std::expected<std::string, std::string> relay_endpoint(std::string_view hub_mesh, std::uint16_t relay_port);

// An unsigned 16-bit decimal: digits only after one optional '+', no white space.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace qvx::client::enroll
