#include "client/tun/signal_watch.hpp"

#include <signal.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "util/files.hpp"

namespace qvx::client {
namespace {

void consume_signal(int) {}

}  // namespace

void keep_stop_signals_consumed() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    // Another watcher still registered keeps its own handler; only the default is replaced.
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = consume_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

std::expected<SignalWatch, std::string> SignalWatch::start(const asio::any_io_executor& ex) {
  auto set = std::make_unique<asio::signal_set>(ex);
  std::error_code ec;
  set->add(SIGTERM, ec);
  if (!ec) set->add(SIGINT, ec);
  if (ec) return std::unexpected(util::error_text(ec));
  return SignalWatch(std::move(set));
}

SignalWatch::~SignalWatch() {
  if (!set_) return;
  // Dropping the last registration gives the signals their default action back; take it away
  // again at once.
  set_.reset();
  keep_stop_signals_consumed();
}

asio::awaitable<void> SignalWatch::wait() {
  (void)co_await set_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace qvx::client
