#pragma once
// The client identity (VID): SHA-256 of a text built from the hardware facts and the
// per-installation salt, and the identity tier.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::hardware {

struct ClientIdentity {
  std::string vid;   // 64 lower-case hex characters
  std::string tier;  // "GOLD" or "SILVER"
};

// The salt of <state_dir>/identity_salt, drawing and storing a new one (0600) when the file is
// missing. Never fails: problems print one "[VID] WARN: ..." line and yield no salt.
std::optional<std::string> load_identity_salt(const std::filesystem::path& state_dir);

// SHA-256 of "QUORVEX-ID-V3:<uuid>:<ek>[:<mac>]:<salt>" (or V2 without a salt); the MAC is
// included when the EK identity is empty or "degraded".
std::string derive_vid(std::string_view dmi_uuid, std::string_view ek_identity,
                       std::string_view primary_mac, std::optional<std::string_view> salt);

// Root-of-trust evaluation of the host below `root` (its report printed), salt, VID and tier.
// An evaluation error gives the degraded substitute facts and "SILVER".
ClientIdentity derive_identity(const std::filesystem::path& state_dir,
                               const std::filesystem::path& root = "/");

}  // namespace qvx::hardware
