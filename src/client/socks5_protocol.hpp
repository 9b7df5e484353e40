#pragma once
// The SOCKS5 subset the local listener speaks: no authentication, CONNECT only.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qvx::client::socks5 {

// Reply codes the front end sends.
enum class Rep : std::uint8_t {
  succeeded = 0x00,
  general_failure = 0x01,
  not_allowed = 0x02,
  connection_refused = 0x05,
  command_not_supported = 0x07,
  address_type_not_supported = 0x08,
};

struct Destination {
  std::string host;  // dotted quad, compressed IPv6 text, or the domain name as received
  std::uint16_t port = 0;
};

// The 10-byte reply: version, code, reserved, IPv4 type, bound address and port left zero.
std::array<std::uint8_t, 10> reply_bytes(Rep rep);

// Reads the greeting (VER, NMETHODS, METHODS). True when version 5 offered "no authentication".
// Writes nothing: the caller answers.
asio::awaitable<bool> read_greeting(asio::ip::tcp::socket& socket);

// Reads VER CMD RSV ATYP ADDR PORT; on a bad or short request returns the reply code to send.
asio::awaitable<std::expected<Destination, Rep>> read_request(asio::ip::tcp::socket& socket);

// Writes all of `bytes`; errors are ignored by every caller, so none is returned.
asio::awaitable<bool> send(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes);

}  // namespace qvx::client::socks5
