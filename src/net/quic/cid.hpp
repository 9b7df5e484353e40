#pragma once
// Connection IDs as map keys without allocation, and the length every ID we issue has (so a
// short-header packet's DCID can be cut out without knowing the connection).
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace qvx::quic::detail {

inline constexpr std::size_t kCidLen = 16;

struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

  CidKey() = default;
  CidKey(const std::uint8_t* p, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    std::memcpy(data.data(), p, n);
  }
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(data.data(), o.data.data(), len) == 0;
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.data.data()), k.len));
  }
};

// Fills `cid` with kCidLen random bytes.
void random_cid(ngtcp2_cid& cid);
void random_bytes(std::uint8_t* p, std::size_t n);

}  // namespace qvx::quic::detail
