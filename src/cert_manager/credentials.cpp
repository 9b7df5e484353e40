/*
 * Reads the enrolled node's PEM files from the state directory. is_enrolled checks that all three
 * entries exist. load_tls_credentials keeps the blocks of one label from each file, re-encodes
 * them and joins them into TlsCredentials. A missing or unreadable file fails with its path put
 * before the error.
 */
#include <sys/stat.h>

#include "cert_manager/mesh_node.hpp"
#include "cert_manager/ossl.hpp"
#include "util/files.hpp"

namespace qvx::cert {
namespace {

bool has_entry(const std::filesystem::path& p) {
  struct stat st {};
  // lstat does not follow links, so a symlink counts as present even when its target is missing.
  return ::lstat(p.c_str(), &st) == 0;
}

// Blocks labelled `label` of the file at `path`, re-encoded as PEM.
std::expected<std::vector<std::string>, std::string> pem_blocks_of(const std::filesystem::path& path,
                                                                   std::string_view label) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(path.string() + ": " + util::error_text(text.error()));
  auto blocks = ossl::read_pem_blocks(*text);
  if (!blocks) return std::unexpected(path.string() + ": " + blocks.error());
  std::vector<std::string> out;
  for (const auto& b : *blocks) {
    // Blocks with other labels, such as a certificate inside the key file, are dropped.
    if (b.label == label) out.push_back(ossl::pem_encode(b.label, b.der));
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x;
  return s;
}

}  // namespace

bool is_enrolled(const std::filesystem::path& state_dir) {
  return has_entry(state_dir / "node.crt") && has_entry(state_dir / "node.key") &&
         has_entry(state_dir / "ca.crt");
}

std::expected<TlsCredentials, std::string> load_tls_credentials(const std::filesystem::path& state_dir) {
  auto chain = pem_blocks_of(state_dir / "node.crt", "CERTIFICATE");
  if (!chain) return std::unexpected(chain.error());
  auto keys = pem_blocks_of(state_dir / "node.key", "PRIVATE KEY");
  if (!keys) return std::unexpected(keys.error());
  // A key file with no PRIVATE KEY block fails here; when it has several, the last one is used.
  if (keys->empty()) return std::unexpected("No private key in node key file");
  auto anchors = pem_blocks_of(state_dir / "ca.crt", "CERTIFICATE");
  if (!anchors) return std::unexpected(anchors.error());
  return TlsCredentials{join(*chain), keys->back(), join(*anchors)};
}

}  // namespace qvx::cert
