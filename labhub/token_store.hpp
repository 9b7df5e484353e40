#pragma once
// The hub's record of the tokens it minted, kept in the hub directory so that `token` and a
// running `serve` share it. The hub's record, not the presented token, decides expiry and binding.
// Secrets are stored as their SHA-256 only.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "labhub/hub_dir.hpp"

namespace qvx::labhub {

struct TokenRecord {
  std::string nonce;
  std::string secret_sha256;
  std::uint64_t exp = 0;
  std::optional<std::string> tenant;
  std::optional<std::string> bind_fp;
  std::optional<std::uint64_t> used_unix;  // set once the token has been redeemed
};

struct Refusal {
  int http_status;      // 400 malformed, 403 token refused, 500 the hub's own failure
  std::string message;
};

std::string secret_digest(std::string_view secret);

class TokenStore {
 public:
  explicit TokenStore(HubDir dir) : dir_(std::move(dir)) {}

  std::expected<void, std::string> add(const TokenRecord& record);

  // Redeems a presented token for a CSR with the given SPKI fingerprint: the nonce must name a
  // record whose secret matches, that has not expired at `now` and was never used, and whose
  // binding (if any) equals the fingerprint. Then `issue` runs; only when it succeeds is the
  // record marked used, and its result returned. The whole check-issue-mark runs under the
  // store's lock, so one token yields at most one certificate even under concurrent requests.
  std::expected<std::string, Refusal> redeem(const std::string& nonce, const std::string& secret,
                                             const std::string& csr_spki_fingerprint, std::uint64_t now,
                                             const std::function<std::expected<std::string, Refusal>()>& issue);

  std::expected<std::optional<TokenRecord>, std::string> find(const std::string& nonce) const;

 private:
  HubDir dir_;
};

}  // namespace qvx::labhub
