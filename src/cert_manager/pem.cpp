/*
 * Returns the DER body of the first PEM block and treats a block that decodes to nothing as an
 * error.
 */
#include "cert_manager/mesh_node.hpp"
#include "cert_manager/ossl.hpp"

namespace qvx::cert {

std::expected<std::string, std::string> first_pem_block_der(std::string_view pem) {
  auto block = ossl::first_pem_block(pem);
  if (!block) return std::unexpected(block.error());
  if (block->der.empty()) return std::unexpected("empty PEM body");
  return std::move(block->der);
}

}  // namespace qvx::cert
