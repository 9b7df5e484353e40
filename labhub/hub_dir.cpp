/*
 * Creates and reads the hub directory's key material. init_hub refuses a directory that already
 * has a CA key and creates the root directory. From one profile it builds the CA, a CA-signed
 * relay certificate and a self-signed dashboard certificate, then writes the PEM files through
 * util::replace_file with per-file modes. load_ca reads the CA key and certificate back for
 * signing.
 */
#include "labhub/hub_dir.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "util/files.hpp"

namespace qvx::labhub {
namespace {

std::expected<void, std::string> write(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  if (auto ok = util::replace_file(path, text, mode); !ok)
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), util::error_text(ok.error())));
  return {};
}

std::expected<std::string, std::string> read(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), util::error_text(text.error())));
  return *text;
}

}  // namespace

std::expected<void, std::string> init_hub(const HubDir& dir, const InitOptions& options) {
  std::error_code ec;
  // Because an error_code is passed, a failed existence check counts as no CA, and init goes
  // ahead.
  if (std::filesystem::exists(dir.ca_key(), ec))
    return std::unexpected(fmt::format("{} already holds a mesh CA", dir.root.string()));
  if (auto made = util::create_dirs(dir.root); !made)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.root.string(), util::error_text(made.error())));
  ::chmod(dir.root.c_str(), 0700);

  // The CA certificate is valid for 3650 days.
  auto ca = make_ca("quorvex lab mesh CA", 3650);
  if (!ca) return std::unexpected(ca.error());
  // The relay and dashboard share one profile: the name serves as both CN and DNS SAN, and ip as
  // the IP SAN.
  CertProfile server{.common_name = options.name, .dns_names = {options.name}, .ip_addresses = {options.ip}};
  auto relay = issue_server_cert(server, *ca);
  if (!relay) return std::unexpected(relay.error());
  auto dashboard = make_self_signed(server);
  if (!dashboard) return std::unexpected(dashboard.error());

  // Keys first: a certificate on disk without its key would be a half-made hub.
  for (auto [path, text, mode] : {std::tuple{dir.relay_key(), &relay->key_pem, 0600},
                                  std::tuple{dir.dashboard_key(), &dashboard->key_pem, 0600},
                                  std::tuple{dir.relay_cert(), &relay->cert_pem, 0644},
                                  std::tuple{dir.dashboard_cert(), &dashboard->cert_pem, 0644},
                                  std::tuple{dir.ca_cert(), &ca->cert_pem, 0644},
                                  std::tuple{dir.ca_key(), &ca->key_pem, 0600}})
    if (auto ok = write(path, *text, static_cast<mode_t>(mode)); !ok) return ok;
  // Reaching here means all six files were written. An earlier failure returns at once and leaves
  // the files already written. Since ca.key is written last, it is absent in that case, so init
  // can be run again on the same directory.
  return {};
}

std::expected<KeyAndCert, std::string> load_ca(const HubDir& dir) {
  // The key is read first, then the certificate; the first unreadable file's error is returned.
  auto key = read(dir.ca_key());
  if (!key) return std::unexpected(key.error());
  auto cert = read(dir.ca_cert());
  if (!cert) return std::unexpected(cert.error());
  return KeyAndCert{std::move(*key), std::move(*cert)};
}

}  // namespace qvx::labhub
