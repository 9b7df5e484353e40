/*
 * Derives a 32-byte host key with Argon2id. derive hashes the salt material and the label with
 * SHA3-384, cuts the label digest to a 32-byte password and calls argon2id with four lanes. The
 * thread count is process-wide state that is read on each call.
 */
#include "hardware/kdf.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>

#include "hardware/digest.hpp"

namespace qvx::hardware::kdf {
namespace {

constexpr std::uint32_t kLanes = 4;
std::atomic<std::uint32_t> g_threads{kLanes};

}  // namespace

// A request for zero threads is stored as 1.
void set_lane_threads(std::uint32_t threads) { g_threads = threads == 0 ? 1 : threads; }

std::expected<HostKey, std::string> argon2id(std::span<const std::uint8_t> password,
                                             std::span<const std::uint8_t> salt,
                                             std::uint32_t memory_kib, std::uint32_t passes,
                                             std::uint32_t lanes) {
  HostKey key{};
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = key.size();
  // The library takes non-const pointers but reads password and salt only (no clearing flags).
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = passes;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  // Never more threads than lanes: with 8 set and 4 lanes, 4 threads run.
  ctx.threads = std::min(lanes, g_threads.load());
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  return key;
}

std::expected<HostKey, std::string> derive(const Params& params, std::string_view salt_material) {
  auto salt = sha3_384(bytes_of(salt_material));
  auto label_digest = sha3_384(bytes_of(params.password_label));
  std::array<std::uint8_t, 32> password{};
  std::copy_n(label_digest.begin(), password.size(), password.begin());
  auto key = argon2id(password, salt, params.memory_kib, params.passes, kLanes);
  // Both buffers are wiped before returning on success and on failure alike, because the wipe runs
  // after argon2id whatever it returned.
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(label_digest.data(), label_digest.size());
  return key;
}

}  // namespace qvx::hardware::kdf
