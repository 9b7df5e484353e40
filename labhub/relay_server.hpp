#pragma once
// The hub's relay: a QUIC server that requires client certificates from the mesh CA, answers
// each stream's key exchange and request, and relays TCP to allowed destinations.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "labhub/hub_dir.hpp"

namespace qvx::labhub {

struct RelayOptions {
  std::string address = "127.0.0.1:8890";  // empty: no relay
  std::vector<std::string> allow;   // destination CIDRs; none allowed when empty
  // Test bench knobs, each provoking one behaviour a client must survive.
  std::optional<unsigned> refuse_with;        // answer every request with this status byte
  std::optional<unsigned> close_after_ms;     // close each connection this long after it came up
  bool silent = false;                        // hold the UDP port and never answer
  bool fresh_relay_cert = false;              // present a newly issued relay certificate
  // The TUN gateway: tunnel addresses from this IPv4 network; without it "tun" requests are
  // refused as disabled.
  std::optional<std::string> tun_pool;
  std::uint16_t tun_mtu = 1400;
};

class RelayServer;
// Dropping the handle closes every connection and stops the relay's threads.
struct RelayServerDeleter {
  void operator()(RelayServer* server) const;
};
using RelayHandle = std::unique_ptr<RelayServer, RelayServerDeleter>;

// Binds the relay and runs it on threads of its own. Prints "[labhub] relay {addr}".
std::expected<RelayHandle, std::string> start_relay(const HubDir& dir, const RelayOptions& options);

}  // namespace qvx::labhub
