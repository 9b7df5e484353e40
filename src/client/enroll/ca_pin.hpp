#pragma once
// The mesh CA pin: the CA certificate's DER bytes and their SHA-256.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client::enroll {

// The DER bytes of the first PEM block of `pem` (BEGIN and END labels must match, body
// standard base64), read by the credential layer's PEM reader. The error is its reason.
std::expected<std::vector<std::uint8_t>, std::string> first_pem_block_der(std::string_view pem);

// SHA-256 of `der` as 64 lower-case hexadecimal characters, the form tokens pin.
std::string sha256_hex(const std::vector<std::uint8_t>& der);

}  // namespace qvx::client::enroll
