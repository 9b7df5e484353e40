// The enroll command: the enrollment flow of src/client/enroll bound to this node's identity.
#include <utility>

#include "client/enroll/enroll.hpp"
#include "main/commands.hpp"

namespace qvx::cli {
namespace {

// The node credential layer's operations. Until that layer is linked into the program every
// operation fails with one clear line instead of pretending to enroll.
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

}  // namespace

int enroll_command(const std::filesystem::path& dir, const std::string& token, const std::optional<std::string>& hub_api,
                   bool insecure_tls, bool force) {
  client::enroll::EnrollOptions options{
      .token_argument = token, .hub_api = hub_api, .insecure_tls = insecure_tls, .force = force, .state_dir = dir};
  return client::enroll::enroll_and_report(options, node_identity_ops());
}

}  // namespace qvx::cli
