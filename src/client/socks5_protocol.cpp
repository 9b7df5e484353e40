/*
 * Implements the SOCKS5 steps the local listener needs: reading the client's greeting, reading its
 * CONNECT request into a host and port, and building and writing the fixed-form reply. Every read
 * goes through read_exact, which reports a socket error or a short read as false, and each caller
 * turns that into its own failure result. The caller runs read_greeting, answers it with send,
 * then runs read_request and sends reply_bytes with the resulting code.
 */
#include "client/socks5_protocol.hpp"

#include <asio/buffer.hpp>

#include "net/tcp_now.hpp"
#include "util/text.hpp"

namespace qvx::client::socks5 {
namespace {

// The handshake's small reads and writes usually complete at once: no trip through the
// scheduler for each of them.
asio::awaitable<bool> read_exact(asio::ip::tcp::socket& s, std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await net::read_exact_now(s, asio::buffer(buf.data(), buf.size()));
  // A socket error and a read that stopped before filling the span both count as failure.
  co_return !ec && n == buf.size();
}

}  // namespace

// Bytes 4 to 9 are the bound IPv4 address and port, left zero; for example, Rep::not_allowed gives
// 05 02 00 01 00 00 00 00 00 00.
std::array<std::uint8_t, 10> reply_bytes(Rep rep) {
  return {0x05, static_cast<std::uint8_t>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

asio::awaitable<bool> send(asio::ip::tcp::socket& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await net::write_all_now(s, asio::buffer(bytes.data(), bytes.size()));
  co_return !ec && n == bytes.size();
}

asio::awaitable<bool> read_greeting(asio::ip::tcp::socket& s) {
  std::array<std::uint8_t, 2> head{};
  bool got = co_await read_exact(s, head);
  if (!got) co_return false;
  std::array<std::uint8_t, 255> methods{};
  // head[1] is NMETHODS, at most 255, so the span always fits the array; the version byte is
  // checked only after the method list has been read.
  std::span<std::uint8_t> offered(methods.data(), head[1]);
  got = co_await read_exact(s, offered);
  if (!got) co_return false;
  bool no_auth = false;
  // 0x00 is the no-authentication method; where it sits in the offered list does not matter.
  for (auto m : offered) no_auth |= (m == 0x00);
  co_return head[0] == 0x05 && no_auth;
}

asio::awaitable<std::expected<Destination, Rep>> read_request(asio::ip::tcp::socket& s) {
  using R = std::expected<Destination, Rep>;
  std::array<std::uint8_t, 4> head{};
  bool got = co_await read_exact(s, head);
  if (!got) co_return R(std::unexpect, Rep::general_failure);
  // A short header and a wrong version both give general_failure; any command other than CONNECT
  // (0x01) is refused before the address is read.
  if (head[0] != 0x05) co_return R(std::unexpect, Rep::general_failure);
  if (head[1] != 0x01) co_return R(std::unexpect, Rep::command_not_supported);
  Destination d;
  // head[3] is ATYP; the reserved byte head[2] is never checked.
  switch (head[3]) {
    case 0x01: {
      asio::ip::address_v4::bytes_type b{};
      got = co_await read_exact(s, b);
      if (!got) co_return R(std::unexpect, Rep::general_failure);
      d.host = asio::ip::address_v4(b).to_string();
      break;
    }
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      got = co_await read_exact(s, len);
      // A zero-length domain name is refused as general_failure.
      if (!got || len[0] == 0) co_return R(std::unexpect, Rep::general_failure);
      std::string name(len[0], '\0');
      got = co_await read_exact(s, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
      if (!got) co_return R(std::unexpect, Rep::general_failure);
      // A name that is not valid UTF-8 is reported as an unsupported address type, not as a
      // general failure.
      if (!util::is_valid_utf8(name)) co_return R(std::unexpect, Rep::address_type_not_supported);
      d.host = std::move(name);
      break;
    }
    case 0x04: {
      asio::ip::address_v6::bytes_type b{};
      got = co_await read_exact(s, b);
      if (!got) co_return R(std::unexpect, Rep::general_failure);
      d.host = asio::ip::address_v6(b).to_string();
      break;
    }
    default:
      co_return R(std::unexpect, Rep::address_type_not_supported);
  }
  std::array<std::uint8_t, 2> port{};
  got = co_await read_exact(s, port);
  if (!got) co_return R(std::unexpect, Rep::general_failure);
  // The port is big-endian: bytes 0x1F 0x90 give 0x1F90, which is 8080.
  d.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return d;
}

}  // namespace qvx::client::socks5
