// The enroll command: the enrollment flow of src/client/enroll bound to this node's identity.
#include <utility>

#include "client/enroll/enroll.hpp"
#include "main/commands.hpp"

// The node credential layer is built on its own branch; this file binds to it as soon as its
// header is part of the tree, and says plainly that it is missing otherwise.
#if __has_include("cert_manager/mesh_node.hpp")
#include "cert_manager/mesh_node.hpp"
#define QVX_HAVE_NODE_IDENTITY 1
#endif

namespace qvx::cli {
namespace {

#ifdef QVX_HAVE_NODE_IDENTITY
client::enroll::IdentityOps node_identity_ops() {
  client::enroll::IdentityOps ops;
  ops.prepare_identity = [](const std::filesystem::path& dir)
      -> std::expected<client::enroll::EnrollIdentity, std::string> {
    auto bundle = cert::prepare_identity(dir);
    if (!bundle) return std::unexpected(bundle.error());
    return client::enroll::EnrollIdentity{.vid = bundle->vid,
                                          .tier = bundle->tier,
                                          .csr_pem = bundle->csr_pem,
                                          .spki_fingerprint = bundle->spki_fingerprint};
  };
  ops.is_enrolled = &cert::is_enrolled;
  ops.read_node_key = &cert::read_node_key;
  ops.check_certificate_matches_key = &cert::check_certificate_matches_key;
  ops.install_node_certificate = &cert::install_node_certificate;
  return ops;
}
#else
client::enroll::IdentityOps node_identity_ops() {
  const std::string missing = "the node identity layer is not part of this build";
  client::enroll::IdentityOps ops;
  ops.prepare_identity = [missing](const std::filesystem::path&)
      -> std::expected<client::enroll::EnrollIdentity, std::string> { return std::unexpected(missing); };
  ops.is_enrolled = [](const std::filesystem::path&) { return false; };
  ops.read_node_key = [missing](const std::filesystem::path&) -> std::expected<std::string, std::string> {
    return std::unexpected(missing);
  };
  ops.check_certificate_matches_key = [missing](std::string_view, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(missing);
  };
  ops.install_node_certificate = [missing](const std::filesystem::path&, std::string_view, std::string_view,
                                           std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(missing);
  };
  return ops;
}
#endif

}  // namespace

int enroll_command(const std::filesystem::path& dir, const std::string& token, const std::optional<std::string>& hub_api,
                   bool insecure_tls, bool force) {
  client::enroll::EnrollOptions options{
      .token_argument = token, .hub_api = hub_api, .insecure_tls = insecure_tls, .force = force, .state_dir = dir};
  return client::enroll::enroll_and_report(options, node_identity_ops());
}

}  // namespace qvx::cli
