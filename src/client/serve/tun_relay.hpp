#pragma once
// The TUN session on a hub connection: the relay stream as the session's packet link, and the
// starter the supervisor calls for each accepted connection when the routing mode is not off.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "client/config.hpp"
#include "client/serve/supervisor.hpp"
#include "net/quic/connection.hpp"

namespace qvx::client {

// One session for `connection`, routed as `config` says; returns when the session has ended.
asio::awaitable<void> run_tun_session(quic::Connection connection, ClientConfig config,
                                      asio::ip::udp::endpoint hub);

// Spawns run_tun_session, detached, on the connection's strand. The session outlives nothing but
// the runtime: when the runtime is torn down while it pumps, its kill switch and routes are
// still removed.
TunStarter tun_starter();

}  // namespace qvx::client
