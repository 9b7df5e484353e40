#pragma once
// The loopback SOCKS5 front end: listener, accept loop and one task per local connection that
// opens a relay on the current hub connection and pumps sealed frames both ways.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <string>

#include "client/config.hpp"
#include "client/serve/watch.hpp"

namespace qvx::client {

class SharedTunnel;

// Checks socks_addr, binds, prints the listener line. Error: the run's error text.
std::expected<asio::ip::tcp::acceptor, std::string> bind_socks_listener(const asio::any_io_executor& ex,
                                                                        const ClientConfig& config,
                                                                        const std::string& vid);

// Accepts until `stop` changes or its sender is gone; one detached task per connection.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<SharedTunnel> tunnel,
                                  StopSignal stop);

}  // namespace qvx::client
