#pragma once
// The packet pump of a TUN session: packets from the interface go up the relay stream one per
// frame, frames from the relay stream go down to the interface one packet each, until a stop
// signal, an error or the end of the stream.

#include <cstddef>

#include <asio/awaitable.hpp>

#include "client/tun/packet_link.hpp"
#include "client/tun/signal_watch.hpp"
#include "client/tun/tun_device.hpp"

namespace qvx::client {

// Runs until the first of: SIGINT/SIGTERM; an interface read error (prints "[Client] TUN read
// failed: {}"); a relay read error (prints "[Client] TUN tunnel error: {}"); the relay stream's
// clean end; a failed send or interface write (silent). Empty packets and empty frames are
// skipped. Each direction keeps its order and has at most one packet in flight; the two
// directions run side by side. Never throws.
asio::awaitable<void> pump_packets(TunDevice& device, PacketLink& link, SignalWatch& signals,
                                   PacketBatch& batch);

}  // namespace qvx::client
