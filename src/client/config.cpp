/*
 * Loads, validates and saves the client's configuration record, and parses the local SOCKS listen
 * address. load_config reads client.json from the state directory, and decode checks each field,
 * falling back to the struct's defaults for fields that are optional. config_json and save_config
 * go the other way. The dir field is written to the file, but on load it is replaced by the
 * directory the file was read from. parse_socket_addr accepts only literal addresses, and
 * check_socks_addr further limits the result to loopback.
 */
#include "client/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvx::client {
namespace fs = std::filesystem;
namespace {

// The index in this array is the numeric value of RoutingMode, so the order must match the enum:
// off 0, split 1, full 2.
constexpr std::array<std::string_view, 3> kModes = {"off", "split", "full"};

// An environment variable that is set and valid UTF-8 (invalid counts as unset).
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

std::expected<ClientConfig, std::string> decode(const util::json::Value& doc, const fs::path& dir) {
  auto f = util::json::Fields::of(doc, {"dir", "hub_relay", "server_name", "socks_addr", "tier",
                                        "hub_cert_fp", "routing_mode", "split_routes", "kill_switch"});
  if (!f) return std::unexpected(f.error());
  ClientConfig c;
  // The stored dir is checked for presence and type, then replaced by the real directory.
  if (auto d = f->string("dir"); !d) return std::unexpected(d.error());
  c.dir = dir;
  auto hub = f->string_or("hub_relay", "");
  if (!hub) return std::unexpected(hub.error());
  c.hub_relay = *hub;
  // Missing optional fields fall back to the values already set in the newly constructed
  // ClientConfig.
  auto name = f->string_or("server_name", c.server_name);
  if (!name) return std::unexpected(name.error());
  c.server_name = *name;
  auto socks = f->string_or("socks_addr", c.socks_addr);
  if (!socks) return std::unexpected(socks.error());
  c.socks_addr = *socks;
  auto tier = f->opt_string("tier");
  if (!tier) return std::unexpected(tier.error());
  c.tier = *tier;
  auto fp = f->opt_string("hub_cert_fp");
  if (!fp) return std::unexpected(fp.error());
  c.hub_cert_fp = *fp;
  // The stored string becomes its index in kModes, 0 (off) when absent, and that index is cast
  // directly to RoutingMode.
  auto mode = f->variant_or("routing_mode", kModes, 0);
  if (!mode) return std::unexpected(mode.error());
  c.routing_mode = static_cast<RoutingMode>(*mode);
  auto routes = f->strings_or("split_routes");
  if (!routes) return std::unexpected(routes.error());
  c.split_routes = *routes;
  auto ks = f->boolean_or("kill_switch", false);
  if (!ks) return std::unexpected(ks.error());
  c.kill_switch = *ks;
  return c;
}

}  // namespace

// Indexes kModes by the enum value; only the three declared values are in range.
std::string_view routing_mode_name(RoutingMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

RoutingMode parse_routing_mode(std::string_view text) {
  if (text == "split") return RoutingMode::split;
  if (text == "full") return RoutingMode::full;
  // Any other text maps to off.
  return RoutingMode::off;
}

fs::path resolve_client_dir() {
  if (auto v = env_text("QUORVEX_CLIENT_DIR")) {
    auto t = util::trim(*v);
    // A variable that holds only whitespace is skipped, so HOME is tried next.
    if (!t.empty()) return fs::path(std::string(t));
  }
  if (auto home = env_text("HOME"); home && !util::trim(*home).empty())
    return fs::path(std::string(*home)) / ".quorvex";
  // A relative path, resolved against the working directory wherever it is used.
  return ".quorvex";
}

std::expected<ClientConfig, std::string> load_config(const fs::path& dir) {
  fs::path file = dir / "client.json";
  auto bytes = util::read_file(file);
  if (!bytes) {
    // Only a missing file gives the defaults; a permission error or any other read failure is
    // reported.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      ClientConfig c;
      c.dir = dir;
      return c;
    }
    return std::unexpected(fmt::format("cannot read {}: {}", file.string(), util::error_text(bytes.error())));
  }
  auto doc = util::json::parse(*bytes);
  // Parse errors and decode errors both get the "invalid config" prefix below.
  auto config = doc ? decode(*doc, dir) : std::unexpected(doc.error());
  if (!config) return std::unexpected(fmt::format("invalid config {}: {}", file.string(), config.error()));
  return config;
}

std::expected<std::string, std::string> config_json(const ClientConfig& c) {
  // The path is written as its native bytes, so a path that is not valid UTF-8 is refused before
  // any JSON is built.
  if (!util::is_valid_utf8(c.dir.native())) return std::unexpected("path contains invalid UTF-8 characters");
  nlohmann::ordered_json j;
  j["dir"] = c.dir.native();
  j["hub_relay"] = c.hub_relay;
  j["server_name"] = c.server_name;
  j["socks_addr"] = c.socks_addr;
  // An absent optional field is written as JSON null.
  j["tier"] = c.tier ? nlohmann::ordered_json(*c.tier) : nullptr;
  j["hub_cert_fp"] = c.hub_cert_fp ? nlohmann::ordered_json(*c.hub_cert_fp) : nullptr;
  j["routing_mode"] = routing_mode_name(c.routing_mode);
  j["split_routes"] = c.split_routes;
  j["kill_switch"] = c.kill_switch;
  // Uses two-space indentation and keeps non-ASCII text as it is. Invalid UTF-8 in the string
  // fields is replaced instead of causing an exception.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_config(const ClientConfig& c) {
  // The directory is created first so that the file can be written into it.
  if (auto made = util::create_dirs(c.dir); !made)
    return std::unexpected(fmt::format("cannot create {}: {}", c.dir.string(), util::error_text(made.error())));
  auto text = config_json(c);
  if (!text) return std::unexpected(text.error());
  fs::path file = c.dir / "client.json";
  if (auto w = util::replace_file(file, *text, 0600, /*keep_existing_mode=*/true); !w)
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), util::error_text(w.error())));
  return {};
}

std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    // In bracketed text the host is whatever lies between '[' and the first "]:". For example,
    // "[::1]:1080" gives host "::1" and port "1080".
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split is at the last colon, so a colon still left in the host means an unbracketed IPv6
    // address, which is refused.
    if (host.find(':') != std::string_view::npos) return std::unexpected("invalid socket address syntax");
  }
  std::uint16_t p = 0;
  // Parsing into uint16_t rejects values above 65535 as out of range. The end check rejects
  // trailing characters, as in "80x". Port 0 is accepted.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size())
    return std::unexpected("invalid socket address syntax");
  std::error_code ec2;
  asio::ip::address addr;
  if (text.starts_with('[')) {
    auto v6 = asio::ip::make_address_v6(std::string(host), ec2);
    // A zone suffix that yields a non-zero scope id is refused.
    if (ec2 || v6.scope_id() != 0) return std::unexpected("invalid IPv6 address syntax");
    addr = v6;
  } else {
    // Dotted quads only: the resolver's shorthand forms such as "127.1" are not addresses here.
    if (std::count(host.begin(), host.end(), '.') != 3) return std::unexpected("invalid IPv4 address syntax");
    auto v4 = asio::ip::make_address_v4(std::string(host), ec2);
    if (ec2) return std::unexpected("invalid IPv4 address syntax");
    addr = v4;
  }
  return asio::ip::tcp::endpoint(addr, p);
}

std::string socket_addr_text(const asio::ip::tcp::endpoint& ep) {
  // IPv6 addresses are bracketed, so the text parses back through parse_socket_addr.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::expected<asio::ip::tcp::endpoint, std::string> check_socks_addr(const ClientConfig& c) {
  auto ep = parse_socket_addr(c.socks_addr);
  if (!ep) return std::unexpected(fmt::format("invalid socks_addr '{}': {}", c.socks_addr, ep.error()));
  const auto& a = ep->address();
  bool loopback = a.is_v4() ? (a.to_v4().to_bytes()[0] == 127) : (a.to_v6() == asio::ip::address_v6::loopback());
  if (!loopback)
    return std::unexpected(fmt::format(
        "socks_addr {} is not loopback — the client only serves 127.0.0.0/8 or ::1 (use a TUN for LAN sharing, Phase 3)",
        socket_addr_text(*ep)));
  return *ep;
}

}  // namespace qvx::client
