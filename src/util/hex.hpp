#pragma once
// Lower-case hexadecimal, the form of every fingerprint the client stores or compares.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::util {

std::string to_hex(std::span<const std::uint8_t> bytes);

// 32 two-digit groups joined by ':' for a 32-byte digest; the display form only.
std::string to_colon_hex(std::span<const std::uint8_t> bytes);

// Accepts upper and lower case; nullopt on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace qvx::util
