// The streams of a connection: opening and accepting, reads and writes on the strand, and the
// ngtcp2 callbacks that feed them.
#include <algorithm>

#include "net/quic/conn_core.hpp"
#include "net/quic/endpoint_core.hpp"

namespace qvx::quic::detail {
namespace {

// Recovers the state that was attached with ngtcp2_conn_set_stream_user_data; streams that never
// got state, such as remote unidirectional ones, come back as null, and every callback then
// ignores them.
StreamState* state_of(void* stream_user_data) { return static_cast<StreamState*>(stream_user_data); }

}  // namespace

// streams_ holds the owning reference until on_stream_close erases it; ngtcp2 only ever gets the
// raw pointer.
std::shared_ptr<StreamState> ConnCore::new_stream(std::int64_t id) {
  auto st = std::make_shared<StreamState>(shared_from_this(), id, strand(), pool_);
  streams_.emplace(id, st);
  return st;
}

// Loops until the handshake counts as established and ngtcp2 grants a stream ID, sleeping on
// state_changed_ between tries; termination ends the wait with connection_aborted.
asio::awaitable<std::expected<std::shared_ptr<StreamState>, std::error_code>> ConnCore::open_stream() {
  // Holds the connection alive across the co_await suspensions below.
  auto self = shared_from_this();
  for (;;) {
    if (terminated_) co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    if (established()) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
      if (rv == 0) {
        auto st = new_stream(id);
        ngtcp2_conn_set_stream_user_data(conn_.get(), id, st.get());
        co_return st;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_return std::unexpected(std::make_error_code(std::errc::protocol_error));
      }
    }
    co_await state_changed_.wait();
  }
}

// Streams already queued are still handed out after termination; the error comes only once the
// queue is empty.
asio::awaitable<std::expected<std::shared_ptr<StreamState>, std::error_code>> ConnCore::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (!incoming_.empty()) {
      auto st = std::move(incoming_.front());
      incoming_.pop_front();
      co_return st;
    }
    if (terminated_) co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    co_await state_changed_.wait();
  }
}

// Checked in this order: termination wins over per-stream causes, and a finished stream refuses
// further writes just as a reset one does.
std::error_code ConnCore::write_error(const StreamState& st) const {
  if (terminated_) return std::make_error_code(std::errc::connection_aborted);
  if (st.local_reset || st.stop_sending || st.fin_wanted || st.closed) {
    return std::make_error_code(std::errc::broken_pipe);
  }
  return {};
}

std::size_t ConnCore::stream_take(StreamState& st, std::span<std::uint8_t> buf) {
  if (st.rx.size() == 0) return 0;
  const std::size_t n = st.rx.read(buf.data(), buf.size());
  if (!terminated_) {
    // Hand the consumed bytes back to the peer as flow-control credit. ngtcp2 announces it
    // once half a window has built up, and every write after received packets carries it;
    // a write of its own is needed only while the peer has gone quiet, waiting for credit.
    // Writing for every small read would instead send, for each request read, the ACK the
    // answer about to follow could have carried.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), st.id, n);
    ngtcp2_conn_extend_max_offset(conn_.get(), n);
    // With a 1 MiB smallest window the threshold is 128 KiB, so 4 KiB reads schedule a write of
    // their own only on every 32nd read.
    credit_since_write_ += n;
    if (credit_since_write_ >= credit_write_threshold_) schedule_write();
  }
  return n;
}

asio::awaitable<std::expected<std::size_t, std::error_code>> ConnCore::stream_read(
    std::shared_ptr<StreamState> st, std::span<std::uint8_t> buf) {
  for (;;) {
    // Buffered bytes go out before end, reset or abort is reported, so data that arrived ahead of
    // a reset is still delivered.
    if (const std::size_t n = stream_take(*st, buf); n > 0) co_return n;
    if (st->rx_fin) co_return 0;
    if (st->rx_reset) co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
    if (terminated_ || st->local_reset || st->closed) {
      co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    }
    co_await st->readable.wait();
  }
}

// in_send_queue keeps a stream in send_queue_ at most once; write() clears it when it drops the
// stream.
void ConnCore::enqueue_send(const std::shared_ptr<StreamState>& st) {
  if (!st->in_send_queue) {
    st->in_send_queue = true;
    send_queue_.push_back(st);
  }
  schedule_write();
}

asio::awaitable<std::expected<void, std::error_code>> ConnCore::stream_write(
    std::shared_ptr<StreamState> st, std::span<const std::uint8_t> data) {
  // tx keeps bytes from tx_acked to tx_end, so the limit caps unacknowledged data. With a 64 KiB
  // limit, 60 KiB queued and 10 KiB to write, 4 KiB is appended, then the writer waits for
  // on_acked to free room.
  const std::size_t limit = ep_->settings().stream_send_buffer;
  std::size_t off = 0;
  while (off < data.size()) {
    // Re-checked on every pass, because a reset or termination can happen while the writer is
    // suspended.
    if (auto ec = write_error(*st)) co_return std::unexpected(ec);
    const std::size_t queued = st->tx.size();
    if (queued >= limit) {
      co_await st->writable.wait();
      continue;
    }
    const std::size_t n = std::min(limit - queued, data.size() - off);
    st->tx.append(data.data() + off, n);
    st->tx_end += n;
    off += n;
    enqueue_send(st);
  }
  co_return std::expected<void, std::error_code>{};
}

std::expected<void, std::error_code> ConnCore::stream_finish(const std::shared_ptr<StreamState>& st) {
  if (auto ec = write_error(*st)) return std::unexpected(ec);
  // Only marks the stream; write() sets the FIN flag on the packet that carries the last byte.
  st->fin_wanted = true;
  enqueue_send(st);
  return {};
}

void ConnCore::stream_reset(const std::shared_ptr<StreamState>& st, std::uint64_t code) {
  if (terminated_ || st->local_reset) return;
  st->local_reset = true;
  // A closed stream is already gone from ngtcp2. Waking both waiters lets a pending read or write
  // return its error.
  if (!st->closed) ngtcp2_conn_shutdown_stream(conn_.get(), st->id, code);
  st->readable.notify();
  st->writable.notify();
  schedule_write();
}

void ConnCore::stream_release(const std::shared_ptr<StreamState>& st) {
  if (terminated_ || st->closed) return;
  // Only connection-level credit is returned, since this stream will read no more.
  if (st->rx.size() > 0) {
    ngtcp2_conn_extend_max_offset(conn_.get(), st->rx.size());
    st->rx.drop(st->rx.size());
  }
  // An unfinished stream is reset in both directions; a finished one only stops reading, unless
  // the peer has already ended its side.
  if (!st->fin_wanted && !st->local_reset) {
    st->local_reset = true;
    ngtcp2_conn_shutdown_stream(conn_.get(), st->id, 0);
  } else if (!st->rx_fin && !st->rx_reset) {
    ngtcp2_conn_shutdown_stream_read(conn_.get(), st->id, 0);
  }
  schedule_write();
}

int ConnCore::on_stream_data(std::uint32_t flags, std::int64_t, const std::uint8_t* data,
                             std::size_t len, void* sud) {
  StreamState* st = state_of(sud);
  if (st == nullptr) return 0;
  // No credit is given here; the peer gets credit only once stream_take consumes the bytes.
  st->rx.append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rx_fin = true;
  st->readable.notify();
  return 0;
}

int ConnCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t len, void* sud) {
  StreamState* st = state_of(sud);
  if (st == nullptr) return 0;
  // With tx_acked at 1000, an ack of offset 1000 and len 500 drops 500 bytes and moves tx_acked to
  // 1500; an ack ending at or below tx_acked changes nothing.
  const std::uint64_t end = offset + len;
  if (end > st->tx_acked) {
    st->tx.drop(static_cast<std::size_t>(end - st->tx_acked));
    st->tx_acked = end;
    st->writable.notify();
  }
  return 0;
}

int ConnCore::on_stream_open(std::int64_t id) {
  // Local streams get their state in open_stream, so only remote bidirectional ones are created
  // and queued for accept_stream here.
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_.get(), id)) return 0;
  auto st = new_stream(id);
  ngtcp2_conn_set_stream_user_data(conn_.get(), id, st.get());
  incoming_.push_back(std::move(st));
  state_changed_.notify();
  return 0;
}

int ConnCore::on_stream_close(std::int64_t id, void* sud) {
  if (StreamState* st = state_of(sud)) {
    st->closed = true;
    st->readable.notify();
    st->writable.notify();
  }
  // Counted into remote_streams_closed_, the credit to hand back to the peer.
  if (!ngtcp2_conn_is_local_stream(conn_.get(), id) && ngtcp2_is_bidi_stream(id)) {
    ++remote_streams_closed_;
  }
  // The StreamState outlives this erase while any handle to it remains.
  streams_.erase(id);
  return 0;
}

int ConnCore::on_stream_reset(std::uint64_t code, void* sud) {
  if (StreamState* st = state_of(sud)) {
    st->rx_reset = code;
    st->readable.notify();
  }
  return 0;
}

int ConnCore::on_stop_sending(void* sud) {
  if (StreamState* st = state_of(sud)) {
    st->stop_sending = true;
    st->writable.notify();
  }
  return 0;
}

int ConnCore::on_extend_max_stream_data(void* sud) {
  if (StreamState* st = state_of(sud)) {
    if (st->flow_blocked) {
      st->flow_blocked = false;
      // The map entry supplies the shared_ptr that the queue needs, since the callback only has
      // the raw pointer.
      if (!st->in_send_queue && st->has_unsent()) {
        st->in_send_queue = true;
        // The write after this read event picks it up.
        auto it = streams_.find(st->id);
        if (it != streams_.end()) send_queue_.push_back(it->second);
      }
    }
  }
  return 0;
}

}  // namespace qvx::quic::detail
