#pragma once
// Opening a relay: a new bidirectional stream on the hub connection, the key exchange, one
// request frame from the client and one status frame from the hub. A granted relay is handed
// back positioned so that the next frames in both directions are payload.
#include <asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "bridge/kex.hpp"
#include "bridge/relay_error.hpp"
#include "bridge/relay_keys.hpp"
#include "bridge/relay_request.hpp"
#include "bridge/stream_io.hpp"
#include "net/byte_stream.hpp"

namespace qvx::bridge {

// The hub must answer a request within this time from the moment the request was written.
inline constexpr Duration relay_status_deadline = std::chrono::seconds(15);
inline constexpr std::string_view relay_timeout_text = "hub did not answer the relay request in time";

// The product's limits; tests shorten them.
struct RelayTimeouts {
  Duration kex_read = kex_read_deadline;
  Duration status = relay_status_deadline;
};

// A relay stream and its keys: once granted, the stream is shared by the two pumps that use its
// halves.
struct RelayStream {
  std::shared_ptr<net::ByteStream> stream;
  RelayKeys keys;
};

// Reads the hub's status frame with `deadline`. Granted (status 0, further bytes of the frame
// ignored), a refusal, or Transport with: `timeout_text` on expiry, "hub closed the stream
// before replying" at a clean end, "empty relay status", or a frame error's text.
asio::awaitable<std::expected<void, RelayError>> read_relay_status(
    net::ByteStream& in, crypto::AesGcmOpener& key, std::string timeout_text,
    Duration deadline = relay_status_deadline);

// The key exchange on a stream just opened: the relay's keys, not yet its request. On failure
// the stream is dropped; Transport with the key exchange's text.
asio::awaitable<std::expected<RelayStream, RelayError>> agree_relay_keys(
    std::shared_ptr<net::ByteStream> stream, RelayTimeouts timeouts = {});

// The request on a stream whose keys are agreed, then the hub's status. On failure the stream is
// dropped. Transport texts: "encode request: {}", the frame codec's, and those of
// read_relay_status.
asio::awaitable<std::expected<RelayStream, RelayError>> request_relay(
    RelayStream keyed, RelayRequest request, std::string timeout_text, RelayTimeouts timeouts = {});

namespace detail {

inline std::string error_text(const std::string& text) { return text; }
inline std::string error_text(const std::error_code& ec) { return ec.message(); }

template <class A>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<asio::awaitable<T, E>> {
  using type = T;
};
template <class C>
using open_result_t =
    typename awaitable_value<decltype(std::declval<C&>().open_bidi_stream())>::type;

}  // namespace detail

// What open_relay needs from a connection, and nothing more: a member
//
//   asio::awaitable<std::expected<P, E>> open_bidi_stream();
//
// that opens a new bidirectional stream (waiting, without a time limit, while the peer's
// stream limit is reached), where P converts to std::shared_ptr<net::ByteStream> (a unique_ptr
// or shared_ptr to a ByteStream implementation) and E is std::string or std::error_code (the
// connection's error). The stream's read_some and write must support per-operation
// cancellation, since the relay's deadlines race them against timers.
template <class C>
concept BidiStreamOpener =
    requires { typename detail::open_result_t<C>; } &&
    std::constructible_from<std::shared_ptr<net::ByteStream>,
                            typename detail::open_result_t<C>::value_type&&> &&
    requires(const typename detail::open_result_t<C>::error_type& e) {
      { detail::error_text(e) } -> std::convertible_to<std::string>;
    };

// Opens a stream and agrees the relay's keys on it, before anything about the destination is
// known. Failure to open the stream: Transport("open stream: {}").
template <BidiStreamOpener Connection>
asio::awaitable<std::expected<RelayStream, RelayError>> open_keyed_stream(Connection& connection,
                                                                          RelayTimeouts timeouts = {}) {
  auto opened = co_await connection.open_bidi_stream();
  if (!opened)
    co_return std::unexpected(
        RelayError::transport("open stream: " + detail::error_text(opened.error())));
  std::shared_ptr<net::ByteStream> stream(std::move(*opened));
  co_return co_await agree_relay_keys(std::move(stream), timeouts);
}

// Opens a relay for any request (the TUN session passes tun_relay_request() and its own
// timeout text).
template <BidiStreamOpener Connection>
asio::awaitable<std::expected<RelayStream, RelayError>> open_relay(Connection& connection,
                                                                   RelayRequest request,
                                                                   std::string timeout_text,
                                                                   RelayTimeouts timeouts = {}) {
  auto keyed = co_await open_keyed_stream(connection, timeouts);
  if (!keyed) co_return std::unexpected(std::move(keyed.error()));
  co_return co_await request_relay(std::move(*keyed), std::move(request), std::move(timeout_text),
                                   timeouts);
}

// Opens a TCP relay to host:port.
template <BidiStreamOpener Connection>
asio::awaitable<std::expected<RelayStream, RelayError>> open_relay(Connection& connection,
                                                                   std::string host,
                                                                   std::uint16_t port,
                                                                   RelayTimeouts timeouts = {}) {
  // Named, not temporaries: g++ 12 mishandles class temporaries inside a co_await expression.
  RelayRequest request{std::move(host), port, RelayMode::tcp};
  std::string timeout_text(relay_timeout_text);
  co_return co_await open_relay(connection, std::move(request), std::move(timeout_text), timeouts);
}

}  // namespace qvx::bridge
