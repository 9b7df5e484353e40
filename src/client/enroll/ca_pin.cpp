/*
 * Wraps the credential layer's PEM reader and SHA-256 in byte-vector form, so enrollment can hash
 * the CA certificate the hub returns and compare it with the token's pin.
 */
#include "client/enroll/ca_pin.hpp"

#include "cert_manager/mesh_node.hpp"
#include "crypto/hash.hpp"
#include "util/hex.hpp"

namespace qvx::client::enroll {

std::expected<std::vector<std::uint8_t>, std::string> first_pem_block_der(std::string_view pem) {
  auto der = cert::first_pem_block_der(pem);
  if (!der) return std::unexpected(std::move(der.error()));
  return std::vector<std::uint8_t>(der->begin(), der->end());
}

std::string sha256_hex(const std::vector<std::uint8_t>& der) { return util::to_hex(crypto::sha256(der)); }

}  // namespace qvx::client::enroll
