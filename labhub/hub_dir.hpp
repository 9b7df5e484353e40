#pragma once
// The lab hub's directory: the mesh CA, the relay and dashboard credentials, the token records.
#include <expected>
#include <filesystem>
#include <string>

#include "labhub/pki.hpp"

namespace qvx::labhub {

struct HubDir {
  std::filesystem::path root;

  std::filesystem::path ca_key() const { return root / "ca.key"; }
  std::filesystem::path ca_cert() const { return root / "ca.crt"; }
  std::filesystem::path relay_key() const { return root / "relay.key"; }
  std::filesystem::path relay_cert() const { return root / "relay.crt"; }
  std::filesystem::path dashboard_key() const { return root / "dashboard.key"; }
  std::filesystem::path dashboard_cert() const { return root / "dashboard.crt"; }
  std::filesystem::path tokens() const { return root / "tokens.json"; }
  std::filesystem::path tokens_lock() const { return root / "tokens.lock"; }
};

struct InitOptions {
  std::string name = "localhost";  // DNS name in the relay and dashboard certificates
  std::string ip = "127.0.0.1";    // IP address in them
};

// Creates the directory (0700) and writes a new CA, relay and dashboard credentials. Key files
// are 0600. Refuses a directory that already holds a CA, so a mesh is never re-keyed by accident.
std::expected<void, std::string> init_hub(const HubDir& dir, const InitOptions& options);

// The mesh CA's key and certificate.
std::expected<KeyAndCert, std::string> load_ca(const HubDir& dir);

}  // namespace qvx::labhub
