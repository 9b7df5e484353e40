#pragma once
// The relay stream as the packet pump uses it once the hub has granted the TUN: one IP packet
// per sealed frame in each direction. The relay protocol supplies the implementation (frame
// writer with the send key, frame reader with the receive key).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

namespace qvx::client {

class PacketLink {
 public:
  virtual ~PacketLink() = default;

  // Sends one packet as one frame; returns when the whole frame is written. The error is the
  // frame writer's text.
  virtual asio::awaitable<std::expected<void, std::string>> send(
      std::span<const std::uint8_t> packet) = 0;

  // The next frame's plaintext (possibly empty), valid until the next call; nullopt when the
  // stream ended cleanly between frames; or the frame reader's error text (including a frame
  // that fails authentication). A cancelled call may lose a partly read frame: the pump cancels
  // only when the session ends.
  virtual asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, std::string>>
  receive() = 0;
};

}  // namespace qvx::client
