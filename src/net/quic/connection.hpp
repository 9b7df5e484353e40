#pragma once
// A QUIC connection handle. Cheap to copy; every copy refers to the same connection, and any
// thread may use one (work is posted to the connection's strand).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/quic/close_reason.hpp"

namespace qvx::quic {

namespace detail {
class ConnCore;
}
class Stream;

struct HandshakeError {
  enum class Kind {
    Failed,    // refused by either side or closed during the handshake; `text` says why
    TimedOut,  // the deadline passed first; the attempt has been abandoned
    Stopped,   // the caller's stop signal fired first; the attempt has been abandoned
  };
  Kind kind;
  std::string text;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnCore> core);

  // Completes when the handshake is done (on a client: confirmed by the server, so a refused
  // client certificate is seen here), or fails. Waits at most `limit`.
  asio::awaitable<std::expected<void, HandshakeError>> handshake(
      std::chrono::steady_clock::duration limit);
  // The same, also ending with Kind::Stopped as soon as `stop` completes. `stop` is cancelled
  // when the handshake ends first, and must then return.
  asio::awaitable<std::expected<void, HandshakeError>> handshake(
      std::chrono::steady_clock::duration limit, asio::awaitable<void> stop);

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  asio::awaitable<std::expected<std::shared_ptr<Stream>, std::error_code>> open_stream();
  // The next stream the peer opened; fails once the connection is closed.
  asio::awaitable<std::expected<std::shared_ptr<Stream>, std::error_code>> accept_stream();

  // The connection's strand. Tasks spawned on it call into the connection and its streams
  // directly instead of handing every read and write over to the strand.
  asio::any_io_executor executor() const;

  // The peer's certificate chain in DER, end-entity first; empty before the handshake.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;

  // Closes with an application error code and reason text (sent to the peer); every stream
  // fails from then on. Returns at once; closing an already closed connection does nothing.
  void close(std::uint64_t code, std::string_view reason) const;
  // Completes when the connection has ended, with the reason.
  asio::awaitable<CloseReason> wait_closed() const;
  // The reason once closed; nothing while open.
  std::optional<CloseReason> close_reason() const;

 private:
  std::shared_ptr<detail::ConnCore> core_;
};

}  // namespace qvx::quic
