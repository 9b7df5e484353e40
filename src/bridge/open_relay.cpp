/*
 * Drives the client's side of opening a relay once a stream exists. agree_relay_keys runs
 * client_kex and pairs the stream with its keys. request_relay then writes the encoded request as
 * one frame with the send key and reads the hub's status frame with the recv key through
 * read_relay_status. Failures become RelayErrors, Transport except when the hub's status names a
 * refusal.
 */
#include "bridge/open_relay.hpp"

#include "bridge/frame.hpp"
#include "crypto/bytes.hpp"

namespace qvx::bridge {

asio::awaitable<std::expected<void, RelayError>> read_relay_status(net::ByteStream& in,
                                                                   crypto::AesGcmOpener& key,
                                                                   std::string timeout_text,
                                                                   Duration deadline) {
  FrameReader reader(in, key);
  auto wait = reader.wait();
  // Expiry yields the caller's timeout text; a wait that ended without an outcome means the
  // coroutine was cancelled.
  const bool in_time = co_await ends_within(std::move(wait), deadline);
  if (!in_time) co_return std::unexpected(RelayError::transport(std::move(timeout_text)));
  if (!reader.ready())
    co_return std::unexpected(RelayError::transport("relay status read cancelled"));

  auto frame = reader.take();
  if (!frame) co_return std::unexpected(RelayError::transport(std::move(frame.error())));
  if (!frame->has_value())
    co_return std::unexpected(RelayError::transport("hub closed the stream before replying"));
  const auto& status = **frame;
  if (status.empty()) co_return std::unexpected(RelayError::transport("empty relay status"));
  // relay_status_error maps the first byte to a refusal, or to nothing for a grant; the later
  // bytes of the frame are never looked at.
  if (auto refusal = relay_status_error(status[0])) co_return std::unexpected(std::move(*refusal));
  co_return std::expected<void, RelayError>{};
}

asio::awaitable<std::expected<RelayStream, RelayError>> agree_relay_keys(
    std::shared_ptr<net::ByteStream> stream, RelayTimeouts timeouts) {
  auto keys = co_await client_kex(*stream, timeouts.kex_read);
  if (!keys) co_return std::unexpected(RelayError::transport(std::move(keys.error())));
  // The stream moves into the result only on success; on failure it is released when this
  // coroutine ends.
  co_return RelayStream{std::move(stream), std::move(*keys)};
}

asio::awaitable<std::expected<RelayStream, RelayError>> request_relay(
    RelayStream keyed, RelayRequest request, std::string timeout_text, RelayTimeouts timeouts) {
  auto encoded = encode_relay_request(request);
  if (!encoded) co_return std::unexpected(RelayError::transport("encode request: " + encoded.error()));
  // The request is sealed with the send key, and the status is opened with the recv key.
  if (auto w = co_await write_frame(*keyed.stream, keyed.keys.send, crypto::as_bytes(*encoded)); !w)
    co_return std::unexpected(RelayError::transport(std::move(w.error())));

  // The status deadline starts now, with the request written.
  auto status = co_await read_relay_status(*keyed.stream, keyed.keys.recv, std::move(timeout_text),
                                           timeouts.status);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // The granted stream comes back with nothing read past the status frame, since the reader takes
  // exactly one frame from the stream.
  co_return std::move(keyed);
}

}  // namespace qvx::bridge
