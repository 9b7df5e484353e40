#pragma once
// State shared by the supervisor, the SOCKS5 accept loop and every SOCKS5 connection task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/status.hpp"
#include "net/quic/connection.hpp"

namespace qvx::client {

class SharedTunnel {
 public:
  SharedTunnel(ClientStatus status, std::filesystem::path dir)
      : status_(std::move(status)), dir_(std::move(dir)) {}
  // A save asked for is written before the tunnel state goes.
  ~SharedTunnel() {
    {
      std::lock_guard lock(saver_mutex_);
      stopping_ = true;
    }
    saver_wake_.notify_one();
    if (saver_.joinable()) saver_.join();
  }
  SharedTunnel(const SharedTunnel&) = delete;
  SharedTunnel& operator=(const SharedTunnel&) = delete;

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
  // The end of a SOCKS5 connection task: the counters reach status.json only this way. The
  // file is written on a thread of its own, so that the runtime thread, which carries every
  // relay, never waits on the file system; saves asked for while one is being written, or in
  // the short pause after it, are made as one, with the counters' values at that time.
  void save_counters() {
    bool wake = false;
    {
      std::lock_guard lock(saver_mutex_);
      // Only a writer waiting for work needs waking: one in its pause looks again after it.
      wake = saver_idle_ && !save_wanted_;
      save_wanted_ = true;
      if (!saver_.joinable()) saver_ = std::thread([this] { save_loop(); });
    }
    if (wake) saver_wake_.notify_one();
  }

  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::uint64_t> total_streams{0};

 private:
  void save_loop() {
    std::unique_lock lock(saver_mutex_);
    for (;;) {
      saver_idle_ = true;
      saver_wake_.wait(lock, [this] { return save_wanted_ || stopping_; });
      saver_idle_ = false;
      if (!save_wanted_) return;  // stopping, nothing left to write
      save_wanted_ = false;
      lock.unlock();
      {
        std::lock_guard status_lock(status_mutex_);
        set_stream_counters(status_, active_streams.load(), total_streams.load());
        (void)save_status(status_, dir_);
      }
      lock.lock();
      // Connections that end in a burst (hundreds a second) then cost one file write, not one
      // each; a stop cuts the pause short.
      saver_wake_.wait_for(lock, kSavePause, [this] { return stopping_; });
    }
  }

  static constexpr std::chrono::milliseconds kSavePause{20};

  mutable std::mutex slot_mutex_;
  std::optional<quic::Connection> slot_;
  // Held only around a blocking save, never across a wait, and never with the slot's lock.
  std::mutex status_mutex_;
  ClientStatus status_;
  std::filesystem::path dir_;
  // The counters' writer, started by the first save asked for; its lock is never held with the
  // other two.
  std::mutex saver_mutex_;
  std::condition_variable saver_wake_;
  bool save_wanted_ = false;
  bool saver_idle_ = false;  // waiting for a save to be asked for
  bool stopping_ = false;
  std::thread saver_;
};

}  // namespace qvx::client
