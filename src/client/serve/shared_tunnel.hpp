#pragma once
// State shared by the supervisor, the SOCKS5 accept loop and every SOCKS5 connection task.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "client/status.hpp"
#include "net/quic/connection.hpp"

namespace qvx::client {

class SharedTunnel {
 public:
  SharedTunnel(ClientStatus status, std::filesystem::path dir)
      : status_(std::move(status)), dir_(std::move(dir)) {}

  // A clone of the current hub connection, if one is up. The slot's lock only guards copying a
  // handle and is never held across a wait, so a plain mutex serves as the read-write lock.
  std::optional<quic::Connection> connection() const {
    std::lock_guard lock(slot_mutex_);
    return slot_;
  }
  // The supervisor is the only writer.
  void publish(std::optional<quic::Connection> conn) {
    std::lock_guard lock(slot_mutex_);
    slot_ = std::move(conn);
  }

  // Connection state change: saved before returning (a failed save is ignored).
  void set_status(bool connected, std::optional<std::string> error) {
    std::lock_guard lock(status_mutex_);
    set_connection_state(status_, connected, std::move(error));
    (void)save_status(status_, dir_);
  }
  // The end of a SOCKS5 connection task: the counters reach status.json only this way.
  void save_counters() {
    std::lock_guard lock(status_mutex_);
    set_stream_counters(status_, active_streams.load(), total_streams.load());
    (void)save_status(status_, dir_);
  }

  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::uint64_t> total_streams{0};

 private:
  mutable std::mutex slot_mutex_;
  std::optional<quic::Connection> slot_;
  // Held only around a blocking save, never across a wait, and never with the slot's lock.
  std::mutex status_mutex_;
  ClientStatus status_;
  std::filesystem::path dir_;
};

}  // namespace qvx::client
