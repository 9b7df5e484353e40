/*
 * Wraps a StreamState so that stream calls from any task run on the owning connection's strand.
 * Reads, writes and finish go through on_strand and run in place when the caller is already there.
 * reset and the destructor post to the strand and return at once, and read_ready does work only on
 * the strand.
 */
#include "net/quic/stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic/conn_core.hpp"
#include "net/quic/on_strand.hpp"

namespace qvx::quic {
namespace {

asio::awaitable<std::expected<void, std::error_code>> finish_on_strand(
    std::shared_ptr<detail::StreamState> st) {
  co_return st->conn->stream_finish(st);
}

}  // namespace

Stream::Stream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}

Stream::~Stream() {
  auto strand = state_->conn->strand();
  // The strand is copied before state_ is moved into the posted task. The release then runs with
  // the last reference to the state after the Stream object is gone.
  asio::post(strand, [st = std::move(state_)] { st->conn->stream_release(st); });
}

asio::awaitable<std::expected<std::size_t, std::error_code>> Stream::read_some(
    std::span<std::uint8_t> buf) {
  auto& conn = state_->conn;
  co_return co_await detail::on_strand(conn->strand(), conn->stream_read(state_, buf));
}

std::size_t Stream::read_ready(std::span<std::uint8_t> buf) {
  auto& conn = state_->conn;
  // Off the strand this returns 0 and leaves the strand-owned buffers alone.
  if (!conn->strand().running_in_this_thread()) return 0;
  return conn->stream_take(*state_, buf);
}

asio::awaitable<std::expected<void, std::error_code>> Stream::write(
    std::span<const std::uint8_t> data) {
  auto& conn = state_->conn;
  co_return co_await detail::on_strand(conn->strand(), conn->stream_write(state_, data));
}

asio::awaitable<std::expected<void, std::error_code>> Stream::finish() {
  co_return co_await detail::on_strand(state_->conn->strand(), finish_on_strand(state_));
}

void Stream::reset(std::uint64_t code) {
  // Posting returns at once; the reset happens later on the strand, and the lambda's copy keeps
  // the state alive until then.
  asio::post(state_->conn->strand(), [st = state_, code] { st->conn->stream_reset(st, code); });
}

std::int64_t Stream::id() const { return state_->id; }

}  // namespace qvx::quic
