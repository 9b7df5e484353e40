/*
 * Turns the saved tunnel status into the text that `status` prints, or prints the JSON form of it
 * instead.
 */
#include <fmt/format.h>

#include "client/config.hpp"
#include "client/status.hpp"
#include "main/commands.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace qvx::cli {

// Each optional line appears only when its field is set, so a status that holds just `connected`
// gives the tunnel and stream lines alone.
std::string status_report(const client::ClientStatus& s, const std::filesystem::path& dir) {
  std::string out = fmt::format("Tunnel: {}\n", s.connected ? "connected" : "not connected");
  if (!s.hub.empty()) out += fmt::format("Hub:    {}\n", s.hub);
  if (s.vid)
    out += fmt::format("VID:    {}…{}\n", util::short_id(*s.vid), s.tier ? fmt::format(" ({})", *s.tier) : "");
  out += fmt::format("Streams: {} active / {} total\n", s.active_streams, s.total_streams);
  // The routing line needs the configuration as well; if it fails to load, or routing is off, the
  // line is left out without an error.
  if (auto config = client::load_config(dir); config && config->routing_mode != client::RoutingMode::off) {
    out += fmt::format("Routing: {} ({}){}\n", client::routing_mode_name(config->routing_mode),
                       fmt::join(config->split_routes, ","), config->kill_switch ? ", kill-switch" : "");
  }
  if (s.last_error) out += fmt::format("Last error: {}\n", *s.last_error);
  return out;
}

int status_command(const std::filesystem::path& dir, bool json) {
  auto status = client::load_status(dir);
  // Each report line already ends in a newline, so only the JSON text gets one added.
  util::print_out(json ? client::status_json(status) + "\n" : status_report(status, dir));
  // The exit code is 0 whether or not the tunnel is connected.
  return 0;
}

}  // namespace qvx::cli
