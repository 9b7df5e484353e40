/*
 * Mints an enrollment token. It pins the CA certificate's fingerprint, draws a random secret and
 * nonce, sets an expiry from the TTL, and optionally binds the token to a CSR's public key. It
 * then stores a record holding only the secret's digest and prints the token. The record is saved
 * before printing, so a failed store prints no token.
 */
#include <cstdint>
#include <fmt/format.h>

#include "labhub/commands.hpp"
#include "labhub/pki.hpp"
#include "labhub/token_codec.hpp"
#include "labhub/token_store.hpp"
#include "util/console.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/time.hpp"

namespace qvx::labhub {
namespace {

std::expected<std::string, std::string> read_text(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path, util::error_text(text.error())));
  return *text;
}

std::expected<std::string, std::string> mint(const HubDir& dir, const TokenOptions& o) {
  auto ca = read_text(dir.ca_cert().string());
  if (!ca) return std::unexpected(ca.error());
  auto ca_fp = cert_fingerprint(*ca);
  if (!ca_fp) return std::unexpected(ca_fp.error());

  TokenClaims claims;
  claims.hub_mesh = o.mesh;
  claims.hub_api = o.api;
  claims.ca_fp = *ca_fp;
  auto secret = random_bytes(32);
  // 32 random bytes become 43 base64url characters; only their digest reaches the store.
  claims.secret = base64url_encode({reinterpret_cast<const char*>(secret.data()), secret.size()});
  claims.tenant = o.tenant;
  // A --ttl too large for the clock saturates instead of wrapping into the past.
  std::uint64_t now = util::unix_now();
  claims.exp = o.ttl > UINT64_MAX - now ? UINT64_MAX : now + o.ttl;
  // 16 random bytes as 32 hex digits name the record that redeem looks up.
  claims.nonce = util::to_hex(random_bytes(16));
  if (o.bind_csr) {
    auto csr = read_text(*o.bind_csr);
    if (!csr) return std::unexpected(csr.error());
    auto facts = inspect_csr(*csr);
    if (!facts) return std::unexpected(fmt::format("{}: {}", *o.bind_csr, facts.error()));
    // Redeem later refuses any CSR whose public-key fingerprint differs from this one.
    claims.bind_fp = facts->spki_fingerprint;
  }

  TokenRecord record{.nonce = claims.nonce,
                     .secret_sha256 = secret_digest(claims.secret),
                     .exp = claims.exp,
                     .tenant = claims.tenant,
                     .bind_fp = claims.bind_fp,
                     .used_unix = std::nullopt};
  if (auto ok = TokenStore(dir).add(record); !ok) return std::unexpected(ok.error());
  return encode_token(claims);
}

}  // namespace

int token_command(const HubDir& dir, const TokenOptions& options) {
  auto token = mint(dir, options);
  if (!token) {
    util::print_err(fmt::format("token failed: {}\n", token.error()));
    return 1;
  }
  util::print_out(*token + "\n");
  return 0;
}

}  // namespace qvx::labhub
