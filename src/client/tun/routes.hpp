#pragma once
// Routes that point the host's traffic at the tunnel interface, added and removed with `ip`.
// The route to the hub itself is pinned to its current path first, so the tunnel's own QUIC
// packets never enter the tunnel.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "client/tun/ip_command.hpp"
#include "client/tun/settings.hpp"

namespace qvx::client {

// What "ip route get {hub}" says about the path to the hub.
struct RouteLookup {
  std::optional<std::string> gateway;  // the word after the last "via"
  std::optional<std::string> device;   // the word after the last "dev"
  bool operator==(const RouteLookup&) const = default;
};

// Scans the whitespace-separated words of the output (decoded as UTF-8 with replacement). A
// word taken as a value is not examined itself; a later "via"/"dev" replaces an earlier one, and
// one that is the last word clears the value.
RouteLookup parse_route_get(std::string_view output);

// The routes to add, in order: the hub pin "route add {hub}/32 via {gw} dev {dev}" when the hub
// is behind a gateway, then per split entry "route add {cidr} dev {tun}", or in full mode the two
// halves 0.0.0.0/1 and 128.0.0.0/1 on {tun}. Errors: the lookup has no device ("cannot determine
// the route to the hub ..."), split mode without entries, a split entry without "/".
std::expected<std::vector<IpArgs>, std::string> route_layout(const TunSettings& settings,
                                                              std::string_view tun,
                                                              const asio::ip::address& hub,
                                                              const RouteLookup& lookup);

// The same route with "add" in second place turned into "del".
IpArgs delete_args(const IpArgs& add);

// Deletes the given routes, last first. Ignores every outcome; never fails.
void remove_routes(const std::vector<IpArgs>& installed);

// The routes this session really added, in order. Removes them (last first) when dropped, so
// they go away on every exit path; remove() does it earlier and only once.
class InstalledRoutes {
 public:
  InstalledRoutes() = default;
  explicit InstalledRoutes(std::vector<IpArgs> routes) : routes_(std::move(routes)) {}
  InstalledRoutes(InstalledRoutes&& o) noexcept : routes_(std::exchange(o.routes_, {})) {}
  InstalledRoutes& operator=(InstalledRoutes&& o) noexcept;
  InstalledRoutes(const InstalledRoutes&) = delete;
  InstalledRoutes& operator=(const InstalledRoutes&) = delete;
  ~InstalledRoutes() { remove(); }

  std::size_t size() const { return routes_.size(); }
  const std::vector<IpArgs>& routes() const { return routes_; }
  void remove();

 private:
  std::vector<IpArgs> routes_;
};

// Looks up the route to the hub, checks the layout, then adds the routes one by one. A route
// that `ip` refuses with "File exists" is already there: it is skipped and not recorded (so it
// is never removed by us). Errors: the layout's, "cannot run ip {args}: {reason}" and
// "ip {args} failed: {stderr}". When an add fails part-way, the routes added before it in this
// call are removed again before the error is returned, so a failed call leaves nothing behind.
std::expected<InstalledRoutes, std::string> install_routes(const TunSettings& settings,
                                                           std::string_view tun,
                                                           const asio::ip::udp::endpoint& hub);

}  // namespace qvx::client
