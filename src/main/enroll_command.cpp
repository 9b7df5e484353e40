// The enroll command: the enrollment flow of src/client/enroll bound to this node's identity.
#include <utility>

#include "client/enroll/enroll.hpp"
#include "main/commands.hpp"

#include "cert_manager/mesh_node.hpp"

namespace qvx::cli {
namespace {

// Plugs the cert_manager functions into the enrollment flow's callback table. Only
// prepare_identity needs an adapter: it copies the four fields the flow uses from the bundle and
// passes an error text through unchanged.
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

}  // namespace

// The exit status and all printing come from enroll_and_report; this function only packs the
// arguments into its options, with `dir` as the state directory.
int enroll_command(const std::filesystem::path& dir, const std::string& token, const std::optional<std::string>& hub_api,
                   bool insecure_tls, bool force) {
  client::enroll::EnrollOptions options{
      .token_argument = token, .hub_api = hub_api, .insecure_tls = insecure_tls, .force = force, .state_dir = dir};
  return client::enroll::enroll_and_report(options, node_identity_ops());
}

}  // namespace qvx::cli
