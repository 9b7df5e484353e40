#pragma once
// What one stream holds between its owner's coroutines and the connection's strand. Touched
// only on that strand.
#include <cstdint>
#include <memory>
#include <optional>

#include "net/quic/byte_queue.hpp"
#include "net/quic/signal.hpp"

namespace qvx::quic::detail {

class ConnCore;

struct StreamState {
  template <class Executor>
  StreamState(std::shared_ptr<ConnCore> c, std::int64_t stream_id, const Executor& ex,
              ChunkPool& pool)
      : conn(std::move(c)), id(stream_id), rx(pool), tx(pool), readable(ex), writable(ex) {}

  std::shared_ptr<ConnCore> conn;
  std::int64_t id;

  // Receiving side.
  ByteQueue rx;
  bool rx_fin = false;                    // the peer finished; rx holds the last bytes
  std::optional<std::uint64_t> rx_reset;  // the peer reset its side with this code

  // Sending side: tx holds bytes [tx_acked, tx_end); ngtcp2 has been given up to tx_written.
  ByteQueue tx;
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_written = 0;
  std::uint64_t tx_end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool stop_sending = false;  // the peer asked us to stop
  bool local_reset = false;   // our owner reset the stream
  bool in_send_queue = false;
  bool flow_blocked = false;  // waiting for the peer's MAX_STREAM_DATA

  bool closed = false;  // ngtcp2 has forgotten the stream

  Signal readable;
  Signal writable;

  bool has_unsent() const {
    return tx_written < tx_end || (fin_wanted && !fin_sent);
  }
};

}  // namespace qvx::quic::detail
