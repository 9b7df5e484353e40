#pragma once
// The TUN session: one task that, for one hub connection, obtains a tunnel address from the hub,
// creates the interface, points routes at it, optionally locks other egress, pumps packets until
// it is told to stop or the relay ends, and takes everything down again.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "client/tun/grant.hpp"
#include "client/tun/packet_link.hpp"
#include "client/tun/settings.hpp"

namespace qvx::client {

// Opens the TUN relay on the hub connection: a new stream, the key exchange, the request
// {"host":"@tun","port":1,"mode":"tun"} as one frame, and the status reply (15 s after the
// request, timeout text "hub did not answer the TUN request in time"). On status 0 the returned
// link is positioned at the grant frame. The error is the display text of the relay error
// ("hub has the transparent-TUN gateway disabled", "relay transport error: open stream: ...").
using OpenTunRelay =
    std::function<asio::awaitable<std::expected<std::unique_ptr<PacketLink>, std::string>>()>;

struct TunSessionOptions {
  std::chrono::steady_clock::duration grant_timeout = std::chrono::seconds(10);
};

// Runs one session to its end and returns nothing: every failure is printed to standard error as
// "[Client] transparent TUN: {}", and the up and down lines go to standard output. Returns at
// once, silently, when the mode is off. Holds the TUN lock from before it opens the relay until
// its routes and kill switch are gone. Dropped while pumping, it still removes the kill switch,
// then the routes (without the down line).
asio::awaitable<void> tun_session(TunSettings settings, asio::ip::udp::endpoint hub,
                                  OpenTunRelay open_relay, TunSessionOptions options = {});

// "[Client] TUN up: {ip}/{prefix} via {gateway} (mode {mode}, {n} route{s}, kill-switch {on|off})\n"
std::string tun_up_line(const TunGrant& grant, TunRouting mode, std::size_t routes,
                        bool kill_switch);

// Reads the grant frame within `timeout`. Errors: "hub did not send the TUN grant in time",
// "hub closed before the TUN grant", or the frame reader's text.
asio::awaitable<std::expected<std::string, std::string>> read_grant_frame(
    PacketLink& link, std::chrono::steady_clock::duration timeout);

}  // namespace qvx::client
