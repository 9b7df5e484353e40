/*
 * Derives the client identity. It reads or creates a per-installation salt under the state
 * directory, takes the platform UUID, EK identity and MAC from the root-of-trust evaluation, and
 * hashes them into the VID. A salt problem gives an unsalted V2 hash and one warning line rather
 * than an error. A failed evaluation gives fixed substitute facts and the SILVER tier.
 */
#include "hardware/vid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "hardware/digest.hpp"
#include "hardware/root_of_trust.hpp"
#include "util/console.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace qvx::hardware {
namespace {

void warn(std::string_view reason) {
  util::print_err(fmt::format(
      "[VID] WARN: identity salt unavailable ({}); falling back to unsalted derivation\n", reason));
}

bool is_salt(std::string_view s) {
  // Exactly 64 hex digits, the 32 random bytes as hex; upper-case digits are accepted and kept as
  // written, so a salt is hashed exactly as stored.
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<std::array<std::uint8_t, 32>, int> random_bytes() {
  std::array<std::uint8_t, 32> out{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so it is called again for the rest; EINTR
  // retries, any other errno is returned.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::string> create_salt(const std::filesystem::path& state_dir,
                                       const std::filesystem::path& path) {
  auto bytes = random_bytes();
  if (!bytes) {
    warn("rng: " + util::errno_text(bytes.error()));
    return std::nullopt;
  }
  std::string salt = util::to_hex(*bytes);
  // Written through a 0600 temporary file and a rename: a crash never leaves a short salt that
  // would silently change the identity on the next run.
  auto made = util::create_dirs(state_dir);
  // When the directory cannot be created, its error is reused as `written`, so both failures take
  // the one warning path below.
  auto written = made ? util::replace_file(path, salt, 0600) : made;
  if (!written) {
    warn(fmt::format("create {}: {}", path.string(), util::error_text(written.error())));
    return std::nullopt;
  }
  return salt;
}

}  // namespace

std::optional<std::string> load_identity_salt(const std::filesystem::path& state_dir) {
  auto path = state_dir / "identity_salt";
  auto text = util::read_file(path);
  if (!text) {
    // Only a missing file triggers a new salt; any other read error warns and leaves the file
    // untouched, so an unreadable salt is never overwritten.
    if (text.error() == std::errc::no_such_file_or_directory) return create_salt(state_dir, path);
    warn(fmt::format("read {}: {}", path.string(), util::error_text(text.error())));
    return std::nullopt;
  }
  if (!util::is_valid_utf8(*text)) {
    warn(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
    return std::nullopt;
  }
  // Trimming lets a trailing newline from hand editing pass the 64-digit check.
  auto salt = util::trim(*text);
  if (!is_salt(salt)) {
    warn(fmt::format("invalid contents in {}", path.string()));
    return std::nullopt;
  }
  return std::string(salt);
}

std::string derive_vid(std::string_view dmi_uuid, std::string_view ek_identity,
                       std::string_view primary_mac, std::optional<std::string_view> salt) {
  std::string text = fmt::format("{}:{}:{}", salt ? "QUORVEX-ID-V3" : "QUORVEX-ID-V2", dmi_uuid,
                                 ek_identity);
  // For example, with no salt and ek "degraded" the hashed text is
  // "QUORVEX-ID-V2:<uuid>:degraded:<mac>"; with a salt and a real EK the MAC is left out.
  if (ek_identity.empty() || ek_identity == "degraded") text += fmt::format(":{}", primary_mac);
  if (salt) text += fmt::format(":{}", *salt);
  return util::to_hex(sha256(bytes_of(text)));
}

ClientIdentity derive_identity(const std::filesystem::path& state_dir,
                               const std::filesystem::path& root) {
  // Substitute facts used when evaluation fails; without a salt, every such host hashes the same
  // text and gets the same VID.
  std::string uuid = "degraded-uuid", ek = "degraded", mac = "de:ad:be:ef:de:ad";
  bool degraded = true;
  if (auto report = evaluate_root_of_trust(root)) {
    uuid = report->platform.dmi_uuid;
    mac = report->platform.primary_mac;
    ek = report->ek_identity;
    degraded = report->degraded;
  } else {
    util::print_err(fmt::format(
        "[VID] Hardware attestation unavailable; using SILVER identity ({})\n",
        report.error().text()));
  }
  auto salt = load_identity_salt(state_dir);
  std::optional<std::string_view> salt_view;
  if (salt) salt_view = *salt;
  // A report that exists but is marked degraded keeps its own facts yet still yields SILVER.
  return {derive_vid(uuid, ek, mac, salt_view), degraded ? "SILVER" : "GOLD"};
}

}  // namespace qvx::hardware
