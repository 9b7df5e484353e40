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

void set_lane_threads(std::uint32_t threads) { g_threads = threads == 0 ? 1 : threads; }

std::expected<HostKey, std::string> derive(const Params& params, std::string_view salt_material) {
  auto salt = sha3_384(bytes_of(salt_material));
  auto label_digest = sha3_384(bytes_of(params.password_label));
  std::array<std::uint8_t, 32> password{};
  std::copy_n(label_digest.begin(), password.size(), password.begin());

  HostKey key{};
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = key.size();
  ctx.pwd = password.data();
  ctx.pwdlen = password.size();
  ctx.salt = salt.data();
  ctx.saltlen = salt.size();
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = kLanes;
  ctx.threads = g_threads.load();
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(label_digest.data(), label_digest.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  return key;
}

}  // namespace qvx::hardware::kdf
