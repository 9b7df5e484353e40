#pragma once
// SIGINT and SIGTERM as the TUN session sees them. Once a session has watched them, they end
// only a pumping session and never the process again: between sessions they are consumed
// without effect, and the rest of the client (hub connection, SOCKS5) carries on.

#include <expected>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

namespace qvx::client {

class SignalWatch {
 public:
  // Starts watching both signals. The error is the system's reason.
  static std::expected<SignalWatch, std::string> start(const asio::any_io_executor& ex);

  SignalWatch(SignalWatch&&) noexcept = default;
  SignalWatch& operator=(SignalWatch&&) noexcept = default;
  ~SignalWatch();

  // Returns when either signal arrives, or when the wait is cancelled.
  asio::awaitable<void> wait();

 private:
  explicit SignalWatch(std::unique_ptr<asio::signal_set> set) : set_(std::move(set)) {}
  std::unique_ptr<asio::signal_set> set_;
};

// Makes SIGINT and SIGTERM harmless wherever they still have their default action. The handler
// is a function, so children started later get the default action back at exec.
void keep_stop_signals_consumed();

}  // namespace qvx::client
