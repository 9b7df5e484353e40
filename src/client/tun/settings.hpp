#pragma once
// The part of the client configuration that a TUN session reads: how traffic is routed into the
// tunnel and whether all other egress is locked. The session gets its own copy.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

// Same values and meaning as the configured routing mode: off means no TUN session at all.
enum class TunRouting : std::uint8_t { off = 0, split = 1, full = 2 };

struct TunSettings {
  TunRouting mode = TunRouting::off;
  std::vector<std::string> split_routes;  // destination CIDRs, exactly as configured
  bool kill_switch = false;
};

// "off", "split" or "full".
inline std::string_view mode_name(TunRouting mode) {
  switch (mode) {
    case TunRouting::split: return "split";
    case TunRouting::full: return "full";
    case TunRouting::off: break;
  }
  return "off";
}

// The fixed name of the tunnel interface.
inline constexpr std::string_view tun_name = "qvc0";

}  // namespace qvx::client
