/*
 * Serves the hub's side of a relay request. One FrameReader reads the first frame under a
 * deadline, and its plaintext is decoded as a relay request. The answer is a one-byte frame sealed
 * with the hub's send key.
 */
#include "bridge/hub_relay.hpp"

#include "bridge/frame.hpp"

namespace qvx::bridge {

asio::awaitable<std::expected<RelayRequest, std::string>> read_relay_request(
    net::ByteStream& in, crypto::AesGcmOpener& key, Duration deadline) {
  FrameReader reader(in, key);
  auto wait = reader.wait();
  // ends_within races the wait against the deadline; a timeout and a wait that ended without an
  // outcome both report TIMEOUT.
  const bool in_time = co_await ends_within(std::move(wait), deadline);
  if (!in_time || !reader.ready())
    co_return std::unexpected(std::string("relay request: TIMEOUT"));
  auto frame = reader.take();
  if (!frame) co_return std::unexpected("relay request: " + frame.error());
  if (!frame->has_value())
    co_return std::unexpected(std::string("relay request: stream ended before the request"));
  const auto& text = **frame;
  // The frame's bytes are viewed as text for the decoder, without a copy.
  auto request = decode_relay_request(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!request) co_return std::unexpected("relay request: " + request.error());
  co_return std::move(*request);
}

asio::awaitable<std::expected<void, std::string>> write_relay_status(net::ByteStream& out,
                                                                     crypto::AesGcmSealer& key,
                                                                     std::uint8_t status) {
  // A one-byte plaintext makes a frame with L = 12 + 1 + 16 = 29.
  const std::uint8_t frame[1] = {status};
  co_return co_await write_frame(out, key, frame);
}

}  // namespace qvx::bridge
