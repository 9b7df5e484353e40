#pragma once
// The request a client sends as the first frame of a relay: compact JSON with the keys
// "host", "port" and "mode", in that order.
#include <asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qvx::bridge {

enum class RelayMode { tcp, tun };

// "tcp" or "tun".
std::string_view relay_mode_name(RelayMode mode);

struct RelayRequest {
  std::string host;  // domain name as received, dotted IPv4, or IPv6 text without brackets
  std::uint16_t port = 0;
  RelayMode mode = RelayMode::tcp;

  friend bool operator==(const RelayRequest&, const RelayRequest&) = default;
};

// The TUN session's fixed request: {"host":"@tun","port":1,"mode":"tun"}.
RelayRequest tun_relay_request();

// The host text of an address: dotted decimal for IPv4, the compressed standard form for
// IPv6, never brackets or a zone.
std::string relay_host_text(const asio::ip::address& address);

// {"host":"…","port":N,"mode":"tcp"} with standard JSON string escaping. Fails only for a host
// that is not valid UTF-8 (JSON text cannot carry it).
std::expected<std::string, std::string> encode_relay_request(const RelayRequest& request);

// The hub's reading of a request: a JSON object with a string "host", an integer "port" from 0
// to 65535 and "mode" "tcp" or "tun"; other keys are ignored, repeated ones refused.
std::expected<RelayRequest, std::string> decode_relay_request(std::string_view text);

}  // namespace qvx::bridge
