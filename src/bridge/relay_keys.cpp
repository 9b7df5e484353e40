/*
 * Derives a relay stream's two per-direction AES-GCM keys from its shared secret, with one hashing
 * helper shared by the client and hub variants.
 */
#include "bridge/relay_keys.hpp"

#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"

namespace qvx::bridge {
namespace {

crypto::Secret<32> direction_key(std::string_view label, SharedSecretView secret) {
  crypto::Secret<32> key;
  key.bytes = crypto::sha256({crypto::as_bytes(label), secret});
  return key;
}

}  // namespace

RelayKeys derive_relay_keys(SharedSecretView shared_secret) {
  const auto c2s = direction_key(c2s_label, shared_secret);
  const auto s2c = direction_key(s2c_label, shared_secret);
  // The hub function swaps these two keys, so each side's sealer uses the same key as the other
  // side's opener.
  return RelayKeys{crypto::AesGcmSealer(c2s), crypto::AesGcmOpener(s2c)};
}

RelayKeys derive_hub_relay_keys(SharedSecretView shared_secret) {
  const auto c2s = direction_key(c2s_label, shared_secret);
  const auto s2c = direction_key(s2c_label, shared_secret);
  return RelayKeys{crypto::AesGcmSealer(s2c), crypto::AesGcmOpener(c2s)};
}

}  // namespace qvx::bridge
