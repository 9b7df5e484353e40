#pragma once
// Coroutine tests on one io_context: spawn, run to completion, hand back the result.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/byte_stream.hpp"

namespace qvx::test {

class CoTest : public ::testing::Test {
 protected:
  asio::io_context io;

  asio::any_io_executor ex() { return io.get_executor(); }

  // Runs `a` (and anything it spawned) to completion and returns its value.
  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    run([](asio::awaitable<T> a, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(a));
    }(std::move(a), out));
    return std::move(*out);
  }

  void run(asio::awaitable<void> a) {
    std::exception_ptr error;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { error = e; });
    io.run();
    io.restart();
    if (error) std::rethrow_exception(error);
  }

  // Starts the coroutine function `f` in the background; it runs during the next run(). The
  // function object (with its captures) lives as long as the coroutine.
  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
};

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A stream that passes everything to `inner` except the write numbered `fail_write` (1-based)
// and all writes after it, which fail with broken_pipe and write nothing.
class FailingWrites final : public net::ByteStream {
 public:
  FailingWrites(net::ByteStream& inner, int fail_write) : inner_(inner), fail_write_(fail_write) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buf) override {
    co_return co_await inner_.read_some(buf);
  }
  asio::awaitable<std::expected<void, std::error_code>> write(
      std::span<const std::uint8_t> data) override {
    if (++writes_ >= fail_write_)
      co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    co_return co_await inner_.write(data);
  }
  asio::awaitable<std::expected<void, std::error_code>> finish() override {
    co_return co_await inner_.finish();
  }

 private:
  net::ByteStream& inner_;
  int fail_write_;
  int writes_ = 0;
};

}  // namespace qvx::test
