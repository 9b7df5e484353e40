#pragma once
// TCP reads and writes for byte pumps that first try the socket at once and go through the
// reactor only when it would block. An asynchronous operation that could complete at once still
// posts its completion, which costs a trip through the scheduler (and its epoll_wait) per read
// or write. Results have the shape of the asynchronous operations' with as_tuple.
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <system_error>
#include <tuple>

namespace qvx::net {

using IoResult = std::tuple<std::error_code, std::size_t>;

// Reads at least one byte (or fails: eof at the end of the stream), like async_read_some.
inline asio::awaitable<IoResult> read_some_now(asio::ip::tcp::socket& s, asio::mutable_buffer buf) {
  std::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  if (!ec) {
    const std::size_t n = s.read_some(buf, ec);
    if (ec != asio::error::would_block) co_return IoResult{ec, n};
  }
  co_return co_await s.async_read_some(buf, asio::experimental::as_tuple(asio::use_awaitable));
}

// Fills all of `buf` (or fails: eof when the stream ends first), like async_read.
inline asio::awaitable<IoResult> read_exact_now(asio::ip::tcp::socket& s, asio::mutable_buffer buf) {
  std::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  std::size_t done = 0;
  while (!ec && done < buf.size()) {
    const std::size_t n = s.read_some(buf + done, ec);
    done += n;
    if (ec == asio::error::would_block) {
      auto [rec, m] = co_await asio::async_read(s, buf + done,
                                                asio::experimental::as_tuple(asio::use_awaitable));
      co_return IoResult{rec, done + m};
    }
  }
  co_return IoResult{ec, done};
}

// Writes all of `buf` (or fails), like async_write.
inline asio::awaitable<IoResult> write_all_now(asio::ip::tcp::socket& s, asio::const_buffer buf) {
  std::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  std::size_t done = 0;
  while (!ec && done < buf.size()) {
    const std::size_t n = s.write_some(buf + done, ec);
    done += n;
    if (ec == asio::error::would_block) {
      auto [wec, m] = co_await asio::async_write(s, buf + done,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
      co_return IoResult{wec, done + m};
    }
  }
  co_return IoResult{ec, done};
}

}  // namespace qvx::net
