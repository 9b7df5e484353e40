/*
 * Encodes and reads enrollment tokens. encode_token lays the claims out as a compact ordered JSON
 * object and base64url-encodes it, while read_presented_token trims the text, decodes it and
 * extracts only the nonce and secret. Both directions share one 64-character alphabet, and
 * decoding rebuilds its lookup table on each call.
 */
#include "labhub/token_codec.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace qvx::labhub {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decodes 6 bits per character and emits a byte each time 8 are gathered: "QQ" gives 16, 16 → acc
// 1040, one byte 65 ('A'), 4 zero bits left.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A length of 1 mod 4 leaves only 6 bits, and nonzero leftover bits are non-canonical input;
  // both are rejected.
  if (text.size() % 4 == 1 || acc != 0) return std::nullopt;
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 1 byte reserves 2, 3 bytes reserve 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Leftover bits are padded with zeros into one last character; no '=' is added.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string encode_token(const TokenClaims& c) {
  nlohmann::ordered_json j;
  j["v"] = c.v;
  j["hub_mesh"] = c.hub_mesh;
  j["hub_api"] = c.hub_api;
  j["ca_fp"] = c.ca_fp;
  j["secret"] = c.secret;
  j["tenant"] = c.tenant ? nlohmann::ordered_json(*c.tenant) : nlohmann::ordered_json(nullptr);
  j["exp"] = c.exp;
  j["nonce"] = c.nonce;
  j["bind_fp"] = c.bind_fp ? nlohmann::ordered_json(*c.bind_fp) : nlohmann::ordered_json(nullptr);
  // Compact output, non-ASCII kept as UTF-8, invalid UTF-8 replaced instead of throwing.
  return base64url_encode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<PresentedToken, std::string> read_presented_token(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  auto payload = base64url_decode(text);
  if (!payload) return std::unexpected(std::string("token is not base64url"));
  // Parsed without exceptions: bad JSON yields a discarded value, which fails the checks below.
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  const nlohmann::json* nonce = nullptr;
  const nlohmann::json* secret = nullptr;
  if (j.is_object()) {
    if (j.contains("nonce")) nonce = &j["nonce"];
    if (j.contains("secret")) secret = &j["secret"];
  } else if (j.is_array() && j.size() >= 8) {
    nonce = &j[7];
    secret = &j[4];
  }
  if (!nonce || !secret || !nonce->is_string() || !secret->is_string())
    return std::unexpected(std::string("token payload is malformed"));
  return PresentedToken{nonce->get<std::string>(), secret->get<std::string>()};
}

}  // namespace qvx::labhub
