#pragma once
// The body of `run`: enrollment check, SOCKS5 front end, QUIC endpoint, then one hub connection
// kept alive with a bounded backoff until the stop signal fires.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "client/config.hpp"
#include "client/serve/watch.hpp"
#include "net/quic/connection.hpp"

namespace qvx::client {

// Starts a detached TUN session for an accepted connection (routing mode not off).
using TunStarter = std::function<void(ClientConfig, quic::Connection, asio::ip::udp::endpoint)>;

// Returns after a stop, or with the text of a start-up failure.
asio::awaitable<std::expected<void, std::string>> run_supervisor(ClientConfig config, StopSignal stop,
                                                                 NetworkChangeSignal network_change,
                                                                 TunStarter start_tun = {});

// Waits for `duration` or the stop signal: true means stop (it turned true or its sender is
// gone); a change to false ends the wait early as slept.
asio::awaitable<bool> sleep_or_stop(std::chrono::steady_clock::duration duration, StopSignal& stop);

}  // namespace qvx::client
