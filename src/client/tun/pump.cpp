#include "client/tun/pump.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "util/console.hpp"
#include "util/files.hpp"

namespace qvx::client {
namespace {

// True once the session has decided to end: a branch that is being cancelled reports nothing.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> up(TunDevice& device, PacketLink& link, PacketBatch& batch) {
  try {
    for (;;) {
      auto read = co_await device.read_batch(batch);
      if (!read) {
        bool stopping = co_await cancelled();
        if (!stopping && read.error() != std::errc::operation_canceled)
          util::print_err(fmt::format("[Client] TUN read failed: {}\n", util::error_text(read.error())));
        co_return;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto packet = batch.packet(i);
        if (packet.empty()) continue;
        auto sent = co_await link.send(packet);
        if (!sent) co_return;
      }
    }
  } catch (const std::exception&) {
    // Only cancellation reaches here (an aborted wait); the session is ending anyway.
  }
}

asio::awaitable<void> down(TunDevice& device, PacketLink& link) {
  try {
    for (;;) {
      auto frame = co_await link.receive();
      if (!frame) {
        bool stopping = co_await cancelled();
        if (!stopping)
          util::print_err(fmt::format("[Client] TUN tunnel error: {}\n", frame.error()));
        co_return;
      }
      if (!*frame) co_return;  // the hub ended the stream
      if ((*frame)->empty()) continue;
      auto written = co_await device.write_packet(**frame);
      if (!written) co_return;
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> stop_signal(SignalWatch& signals) {
  try {
    co_await signals.wait();
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<void> pump_packets(TunDevice& device, PacketLink& link, SignalWatch& signals,
                                   PacketBatch& batch) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever branch finishes first ends the pump; the others are cancelled and waited for, so
  // nothing touches the device or the link after this returns.
  try {
    co_await (up(device, link, batch) || down(device, link) || stop_signal(signals));
  } catch (const std::exception&) {
  }
}

}  // namespace qvx::client
