#pragma once
// The client state directory and its configuration file, client.json.
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::client {

enum class RoutingMode : std::uint8_t { off = 0, split = 1, full = 2 };

std::string_view routing_mode_name(RoutingMode mode);
// Takes one of "off", "split", "full" (the command line has already refused anything else).
RoutingMode parse_routing_mode(std::string_view text);

struct ClientConfig {
  std::filesystem::path dir;  // recomputed on every load: the directory the record came from
  std::string hub_relay;      // "ip:port"; empty until enrolled
  std::string server_name = "localhost";
  std::string socks_addr = "127.0.0.1:1080";
  std::optional<std::string> tier;
  std::optional<std::string> hub_cert_fp;  // pinned on first successful connection
  RoutingMode routing_mode = RoutingMode::off;
  std::vector<std::string> split_routes;
  bool kill_switch = false;

  bool operator==(const ClientConfig&) const = default;
};

// QUORVEX_CLIENT_DIR (trimmed), else $HOME/.quorvex, else ".quorvex". Creates nothing.
std::filesystem::path resolve_client_dir();

// A missing client.json yields the defaults; anything unreadable or malformed is an error
// ("cannot read {}: {}" or "invalid config {}: {}") and the file is left alone.
std::expected<ClientConfig, std::string> load_config(const std::filesystem::path& dir);

// Writes client.json in config.dir by temporary file and rename: a new file gets 0600, an
// existing one keeps its permission bits.
std::expected<void, std::string> save_config(const ClientConfig& config);

// The pretty JSON text of the record, exactly as save_config writes it.
std::expected<std::string, std::string> config_json(const ClientConfig& config);

// socks_addr as a loopback socket address (127.0.0.0/8 or ::1), or the error text.
std::expected<asio::ip::tcp::endpoint, std::string> check_socks_addr(const ClientConfig& config);

// Parses "a.b.c.d:port" or "[v6]:port"; the error is the parser's reason.
std::expected<asio::ip::tcp::endpoint, std::string> parse_socket_addr(std::string_view text);

// The canonical text of a socket address: "1.2.3.4:80", "[::1]:80".
std::string socket_addr_text(const asio::ip::tcp::endpoint& ep);

}  // namespace qvx::client
