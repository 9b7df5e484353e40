#include "hardware/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace qvx::hardware {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // A digest over memory only fails when the library itself is broken.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    std::abort();
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  return digest<32>(EVP_sha256(), data);
}

std::array<std::uint8_t, 48> sha3_384(std::span<const std::uint8_t> data) {
  return digest<48>(EVP_sha3_384(), data);
}

}  // namespace qvx::hardware
