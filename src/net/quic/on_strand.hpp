#pragma once
// Runs an operation of a connection on its strand. A caller already running on that strand (a
// task spawned on Connection::executor()) awaits it in place; any other caller hands it over
// with co_spawn, which costs an allocation and two trips through the scheduler per operation.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/quic/conn_core.hpp"

namespace qvx::quic::detail {

template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> op) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Strand* own = ex.target<Strand>();
  const bool here = own != nullptr && *own == strand && strand.running_in_this_thread();
  if (here) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace qvx::quic::detail
