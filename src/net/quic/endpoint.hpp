#pragma once
// A QUIC endpoint: one UDP socket, its receive loop and the connections on it. A client endpoint
// starts connections and can move them to a fresh socket; a server endpoint accepts them.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "net/quic/config.hpp"
#include "net/quic/connection.hpp"

namespace qvx::quic {

namespace detail {
class EndpointCore;
}

// Binds a UDP socket to `address` ("0.0.0.0:0", "127.0.0.1:4433", "[::1]:0"); the text is
// resolved and the first address that binds is used. The error is the system's reason.
std::expected<asio::ip::udp::socket, std::string> bind_udp_socket(const asio::any_io_executor& ex,
                                                                  std::string_view address);

class Endpoint {
 public:
  // Errors: the credentials or ALPN do not load (readable text).
  static std::expected<Endpoint, std::string> client(asio::ip::udp::socket socket,
                                                    ClientConfig config);
  static std::expected<Endpoint, std::string> server(asio::ip::udp::socket socket,
                                                    ServerConfig config);

  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();  // closes with code 0 and no reason if close() was not called

  // Starts a connection (client endpoints); the handshake runs from here on, await it with
  // Connection::handshake. `server_name` is what the server's certificate must name.
  asio::awaitable<std::expected<Connection, std::string>> connect(asio::ip::udp::endpoint peer,
                                                                  std::string server_name);
  // The next connection whose handshake completed (server endpoints); fails once closed.
  asio::awaitable<std::expected<Connection, std::error_code>> accept();

  // Replaces the socket by `socket` and migrates every open connection to it; they stay up.
  asio::awaitable<std::expected<void, std::string>> rebind(asio::ip::udp::socket socket);

  // Closes every connection with `code` and `reason`, then the socket. Idempotent.
  asio::awaitable<void> close(std::uint64_t code, std::string reason);

  asio::ip::udp::endpoint local_endpoint() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace qvx::quic
