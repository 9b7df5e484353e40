/*
 * Builds the host's tunnel routes from the settings and the output of `ip route get`, runs them
 * with `ip`, and keeps track of the ones that took effect. parse_route_get feeds route_layout, and
 * install_routes runs that layout and wraps the routes that succeeded in InstalledRoutes. The
 * remove() and destructor of InstalledRoutes pass that list to remove_routes, which deletes the
 * routes in reverse order through delete_args.
 */
#include "client/tun/routes.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace qvx::client {
namespace {

// Decodes one UTF-8 sequence of valid text at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. For "é" (C3 A9) the length is 2, the start value is 0x03, and then (0x03 << 6)
  // | 0x29 gives 0xE9.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    // Only whitespace code points end a word, so a run of spaces, tabs or newlines never produces
    // an empty word.
    if (util::is_unicode_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word)), word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string no_route_text(const asio::ip::address& hub) {
  return fmt::format(
      "cannot determine the route to the hub {} — refusing to install routes that could loop the "
      "tunnel",
      hub.to_string());
}

}  // namespace

RouteLookup parse_route_get(std::string_view output) {
  const auto words = split_words(util::utf8_lossy(output));
  RouteLookup out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::optional<std::string>* slot = words[i] == "via" ? &out.gateway
                                       : words[i] == "dev" ? &out.device
                                                           : nullptr;
    if (!slot) continue;
    if (i + 1 < words.size()) {
      *slot = words[i + 1];
      ++i;  // the value is consumed, never read as a keyword
    } else {
      slot->reset();
    }
  }
  return out;
}

std::expected<std::vector<IpArgs>, std::string> route_layout(const TunSettings& settings,
                                                              std::string_view tun,
                                                              const asio::ip::address& hub,
                                                              const RouteLookup& lookup) {
  // Without a device the path to the hub is unknown, so nothing is added at all, not even the hub
  // pin.
  if (!lookup.device) return std::unexpected(no_route_text(hub));
  std::vector<IpArgs> routes;
  // A lookup without a gateway means the hub is reached directly on the device, so no pin is
  // added.
  if (lookup.gateway) {
    // A host route: /32 for an IPv4 hub, /128 for an IPv6 one (a /32 there would pin a whole
    // IPv6 block, and `ip` refuses it with host bits set).
    const char* host_len = hub.is_v6() ? "/128" : "/32";
    routes.push_back({"route", "add", hub.to_string() + host_len, "via", *lookup.gateway, "dev",
                      *lookup.device});
  }
  const std::string dev(tun);
  if (settings.mode == TunRouting::split) {
    if (settings.split_routes.empty())
      return std::unexpected("split mode needs at least one --route <CIDR>");
    // Every entry is checked before any is appended, so one bad entry returns an error rather than
    // a partial list.
    for (const auto& cidr : settings.split_routes)
      if (cidr.find('/') == std::string::npos)
        return std::unexpected(fmt::format("split route '{}' must be a CIDR", cidr));
    for (const auto& cidr : settings.split_routes) routes.push_back({"route", "add", cidr, "dev", dev});
  } else if (settings.mode == TunRouting::full) {
    // Two /1 halves are more specific than any default route and leave it in place.
    routes.push_back({"route", "add", "0.0.0.0/1", "dev", dev});
    routes.push_back({"route", "add", "128.0.0.0/1", "dev", dev});
  }
  return routes;
}

IpArgs delete_args(const IpArgs& add) {
  IpArgs del = add;
  if (del.size() > 1 && del[1] == "add") del[1] = "del";
  return del;
}

void remove_routes(const std::vector<IpArgs>& installed) {
  // Reverse order deletes the split or full routes before the hub pin, which was added first.
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) (void)run_ip(delete_args(*it));
}

InstalledRoutes& InstalledRoutes::operator=(InstalledRoutes&& o) noexcept {
  if (this != &o) {
    // The routes already held are deleted before the new ones take their place, so overwriting a
    // live object leaves none of them installed.
    remove();
    routes_ = std::exchange(o.routes_, {});
  }
  return *this;
}

void InstalledRoutes::remove() {
  remove_routes(routes_);
  routes_.clear();
}

std::expected<InstalledRoutes, std::string> install_routes(const TunSettings& settings,
                                                           std::string_view tun,
                                                           const asio::ip::udp::endpoint& hub) {
  const auto hub_addr = hub.address();
  auto lookup = run_ip({"route", "get", hub_addr.to_string()});
  // A failure to run `ip` and a nonzero exit status both give the no-route text, not the command's
  // own error.
  if (!lookup || lookup->status != 0) return std::unexpected(no_route_text(hub_addr));
  auto layout = route_layout(settings, tun, hub_addr, parse_route_get(lookup->out));
  if (!layout) return std::unexpected(layout.error());

  // Routes added so far are taken away again if a later one fails.
  std::vector<IpArgs> added;
  for (auto& args : *layout) {
    auto r = run_ip(args);
    if (!r) {
      remove_routes(added);
      return std::unexpected(r.error());
    }
    if (r->status == 0) {
      added.push_back(std::move(args));
      continue;
    }
    const std::string err = util::utf8_lossy(r->err);
    // The skipped route stays out of `added`, so neither the rollback nor a later removal touches
    // it.
    if (err.find("File exists") != std::string::npos) continue;  // already present, not ours
    remove_routes(added);
    return std::unexpected(
        fmt::format("ip {} failed: {}", join_args(args), std::string(util::trim(err))));
  }
  return InstalledRoutes(std::move(added));
}

}  // namespace qvx::client
