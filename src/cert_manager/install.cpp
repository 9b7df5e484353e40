/*
 * Checks the three PEM texts the hub returned and stores them as the node's certificate, key and
 * CA files. require_blocks only needs the text to parse and to hold one block of the expected
 * label. The texts are then written unchanged, the key through write_key_file and the certificates
 * through write_public_file, followed by a console report of the paths.
 */
#include <fmt/format.h>

#include "cert_manager/mesh_node.hpp"
#include "cert_manager/node_files.hpp"
#include "cert_manager/ossl.hpp"
#include "util/console.hpp"

namespace qvx::cert {
namespace {

// At least one block labelled `label`; `what` names the text in the messages.
std::expected<void, std::string> require_blocks(std::string_view pem, std::string_view label,
                                                std::string_view invalid, std::string_view none) {
  // A parse failure is prefixed with `invalid`; a text that parses but has no block of `label`
  // fails with `none` alone.
  auto blocks = ossl::read_pem_blocks(pem);
  if (!blocks) return std::unexpected(fmt::format("{}: {}", invalid, blocks.error()));
  for (const auto& b : *blocks) {
    if (b.label == label) return {};
  }
  return std::unexpected(std::string(none));
}

}  // namespace

std::expected<void, std::string> install_node_certificate(const std::filesystem::path& state_dir,
                                                          std::string_view cert_pem,
                                                          std::string_view key_pem,
                                                          std::string_view ca_pem) {
  if (auto r = require_blocks(cert_pem, "CERTIFICATE", "Invalid certificate PEM",
                              "No certificates found in PEM data");
      !r)
    return r;
  if (auto r = require_blocks(key_pem, "PRIVATE KEY", "Invalid private key PEM",
                              "No private keys found in PEM data");
      !r)
    return r;
  if (auto r = require_blocks(ca_pem, "CERTIFICATE", "Invalid certificate PEM",
                              "No certificates found in PEM data");
      !r)
    return r;
  // All three texts are validated before the directory is prepared, so bad input writes nothing.
  if (auto d = prepare_state_dir(state_dir); !d) return std::unexpected(d.error());
  auto crt = state_dir / "node.crt", key = state_dir / "node.key", ca = state_dir / "ca.crt";
  // Files are written in this order, and a failed write returns at once, leaving any file already
  // written in place.
  if (auto w = write_public_file(crt, cert_pem); !w) return w;
  if (auto w = write_key_file(key, key_pem); !w) return w;
  if (auto w = write_public_file(ca, ca_pem); !w) return w;
  util::print_err("[MeshNode] ✅ Mesh node certificate installed\n");
  util::print_err(fmt::format("[MeshNode]    Node cert: {}\n", crt.string()));
  util::print_err(fmt::format("[MeshNode]    Node key:  {}\n", key.string()));
  util::print_err(fmt::format("[MeshNode]    CA cert:   {}\n", ca.string()));
  return {};
}

}  // namespace qvx::cert
