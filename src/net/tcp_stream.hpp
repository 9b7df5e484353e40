#pragma once
// ByteStream over a connected TCP socket (the lab hub's TCP relays, and tests on loopback).
// Reads and writes support per-operation cancellation; finish() shuts down the sending side.
#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <utility>

#include "net/byte_stream.hpp"

namespace qvx::net {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buf) override {
    // An operation started after its cancellation signal was emitted would not see it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<std::expected<void, std::error_code>> write(
      std::span<const std::uint8_t> data) override {
    // An operation started after its cancellation signal was emitted would not see it.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return std::unexpected(ec);
    co_return std::expected<void, std::error_code>{};
  }

  asio::awaitable<std::expected<void, std::error_code>> finish() override {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return std::unexpected(ec);
    co_return std::expected<void, std::error_code>{};
  }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace qvx::net
