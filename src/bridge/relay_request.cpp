/*
 * Builds, encodes and decodes the JSON relay request a client sends and the hub reads, plus the
 * mode-name and host-text helpers. encode_relay_request writes the mode through relay_mode_name,
 * and decode_relay_request maps it back by its index in a fixed table.
 */
#include "bridge/relay_request.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/text.hpp"

namespace qvx::bridge {

std::string_view relay_mode_name(RelayMode mode) { return mode == RelayMode::tun ? "tun" : "tcp"; }

RelayRequest tun_relay_request() { return RelayRequest{"@tun", 1, RelayMode::tun}; }

std::string relay_host_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    // Example: fe80::1%eth0 is sent as "fe80::1".
    auto v6 = address.to_v6();
    v6.scope_id(0);  // a zone names a local interface; it means nothing to the hub
    return v6.to_string();
  }
  return address.to_string();
}

std::expected<std::string, std::string> encode_relay_request(const RelayRequest& request) {
  // Checked first because nlohmann's dump throws on a string that is not valid UTF-8.
  if (!util::is_valid_utf8(request.host)) return std::unexpected(std::string("host is not valid UTF-8"));
  // ordered_json keeps insertion order, and dump() with no indent gives compact text.
  nlohmann::ordered_json j;
  j["host"] = request.host;
  j["port"] = request.port;
  j["mode"] = relay_mode_name(request.mode);
  return j.dump();
}

std::expected<RelayRequest, std::string> decode_relay_request(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto fields = util::json::Fields::of(*doc, {"host", "port", "mode"});
  if (!fields) return std::unexpected(fields.error());

  RelayRequest req;
  auto host = fields->string("host");
  if (!host) return std::unexpected(host.error());
  req.host = std::move(*host);

  // Read as u64 and range-checked, so a port such as 70000 is refused rather than truncated.
  auto port = fields->u64("port");
  if (!port) return std::unexpected(port.error());
  if (*port > 65535) {
    const auto* v = fields->find("port");
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u16{}", *port, util::json::at(v->end)));
  }
  req.port = static_cast<std::uint16_t>(*port);

  // Presence is checked first so that a missing mode is an error, not the default index 0 (tcp).
  if (fields->find("mode") == nullptr) return std::unexpected(fields->missing("mode"));
  static constexpr std::array<std::string_view, 2> modes = {"tcp", "tun"};
  auto mode = fields->variant_or("mode", modes, 0);
  if (!mode) return std::unexpected(mode.error());
  req.mode = *mode == 1 ? RelayMode::tun : RelayMode::tcp;
  return req;
}

}  // namespace qvx::bridge
