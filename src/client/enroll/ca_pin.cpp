#include "client/enroll/ca_pin.hpp"


#include <cstdlib>
#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "util/hex.hpp"

namespace qvx::client::enroll {
namespace {

constexpr std::string_view kDashes = "-----";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; white space between characters is skipped.
std::expected<std::vector<std::uint8_t>, std::string> decode_body(std::string_view body) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0, pad = 0;
  for (char c : body) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = base64_value(c);
    if (v < 0 || pad > 0) return std::unexpected(std::string("invalid base64 in PEM body"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if ((symbols + pad) % 4 != 0 || pad > 2 || symbols % 4 == 1)
    return std::unexpected(std::string("invalid base64 length in PEM body"));
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> first_pem_block_der(std::string_view pem) {
  constexpr std::string_view begin_tag = "-----BEGIN ";
  auto begin = pem.find(begin_tag);
  if (begin == std::string_view::npos) return std::unexpected(std::string("no PEM block found"));
  auto label_start = begin + begin_tag.size();
  auto label_end = pem.find(kDashes, label_start);
  if (label_end == std::string_view::npos || pem.substr(label_start, label_end - label_start).find('\n') != std::string_view::npos)
    return std::unexpected(std::string("malformed PEM BEGIN line"));
  std::string_view label = pem.substr(label_start, label_end - label_start);
  std::string end_line = fmt::format("-----END {}-----", label);
  auto body_start = label_end + kDashes.size();
  auto end = pem.find(end_line, body_start);
  if (end == std::string_view::npos)
    return std::unexpected(fmt::format("no END line for PEM block \"{}\"", label));
  auto der = decode_body(pem.substr(body_start, end - body_start));
  if (!der) return std::unexpected(der.error());
  if (der->empty()) return std::unexpected(std::string("empty PEM body"));
  return der;
}

std::string sha256_hex(const std::vector<std::uint8_t>& der) { return util::to_hex(crypto::sha256(der)); }

}  // namespace qvx::client::enroll
