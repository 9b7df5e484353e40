/*
 * Forwards each operation of a shared connection handle to the ConnCore behind it and runs that
 * work on the core's strand, so callers on any thread can use the handle. The handshake and
 * wait_closed calls always move to the strand with co_spawn. open_stream and accept_stream go
 * through on_strand, which awaits in place when the caller is already on that strand. close posts
 * its work and returns without waiting. Each stream the core yields is wrapped in a new shared
 * Stream.
 */
#include "net/quic/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic/conn_core.hpp"
#include "net/quic/on_strand.hpp"
#include "net/quic/stream.hpp"

namespace qvx::quic {

Connection::Connection(std::shared_ptr<detail::ConnCore> core) : core_(std::move(core)) {}

asio::awaitable<std::expected<void, HandshakeError>> Connection::handshake(
    std::chrono::steady_clock::duration limit) {
  // This overload passes std::nullopt as the stop signal, so only the deadline or the handshake's
  // own outcome ends the wait.
  co_return co_await asio::co_spawn(core_->strand(), core_->handshake(limit, std::nullopt),
                                    asio::use_awaitable);
}

asio::awaitable<std::expected<void, HandshakeError>> Connection::handshake(
    std::chrono::steady_clock::duration limit, asio::awaitable<void> stop) {
  co_return co_await asio::co_spawn(core_->strand(), core_->handshake(limit, std::move(stop)),
                                    asio::use_awaitable);
}

asio::awaitable<std::expected<std::shared_ptr<Stream>, std::error_code>> Connection::open_stream() {
  auto st = co_await detail::on_strand(core_->strand(), core_->open_stream());
  // A core error passes through unchanged, and no Stream is built for it.
  if (!st) co_return std::unexpected(st.error());
  co_return std::make_shared<Stream>(std::move(*st));
}

asio::awaitable<std::expected<std::shared_ptr<Stream>, std::error_code>> Connection::accept_stream() {
  auto st = co_await detail::on_strand(core_->strand(), core_->accept_stream());
  if (!st) co_return std::unexpected(st.error());
  co_return std::make_shared<Stream>(std::move(*st));
}

asio::any_io_executor Connection::executor() const { return core_->strand(); }

std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const {
  return core_->peer_chain();
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  // The reason is copied into a std::string because the caller's string_view may be gone by the
  // time the posted task runs. Capturing core_ keeps the core alive until then.
  asio::post(core_->strand(), [core = core_, code, text = std::string(reason)] {
    core->close_local(code, text);
  });
}

asio::awaitable<CloseReason> Connection::wait_closed() const {
  co_return co_await asio::co_spawn(core_->strand(), core_->wait_closed(), asio::use_awaitable);
}

// Unlike the other operations, this one and peer_certificates call the core directly from the
// calling thread instead of going through the strand.
std::optional<CloseReason> Connection::close_reason() const { return core_->close_reason(); }

}  // namespace qvx::quic
