// The send path of a connection: packets from ngtcp2 into trains for the socket, pacing, and
// the one timer re-armed at ngtcp2's expiry.
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "net/quic/clock.hpp"
#include "net/quic/conn_core.hpp"
#include "net/quic/endpoint_core.hpp"

namespace qvx::quic::detail {

void ConnCore::schedule_write() {
  if (write_scheduled_ || terminated_) return;
  write_scheduled_ = true;
  asio::post(strand(), [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->write();
  });
}

void ConnCore::account_written(StreamState& st, ngtcp2_ssize n, bool fin) {
  st.tx_written += static_cast<std::uint64_t>(n);
  if (fin && st.tx_written == st.tx_end) st.fin_sent = true;
}

void ConnCore::write() {
  credit_since_write_ = 0;
  after_events();
  if (terminated_ || tx_blocked_) return;
  ngtcp2_conn* c = conn_.get();
  const std::uint64_t ts = now_ns();
  const std::size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c), kMaxPacket);
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(c) / max_udp, 1, kMaxBatch);

  ngtcp2_path_storage ps, batch_path;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batch_path);
  std::size_t len = 0, segment = 0, count = 0;

  for (;;) {
    std::shared_ptr<StreamState> st;
    while (!send_queue_.empty()) {
      auto& front = send_queue_.front();
      if (!front->closed && !front->local_reset && !front->flow_blocked && front->has_unsent()) {
        st = front;
        break;
      }
      front->in_send_queue = false;
      send_queue_.pop_front();
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st) {
      sid = st->id;
      nvec = st->tx.peek(static_cast<std::size_t>(st->tx_written - st->tx_acked), vec, 16);
      std::size_t avail = 0;
      for (std::size_t i = 0; i < nvec; ++i) avail += vec[i].len;
      if (st->fin_wanted && st->tx_written + avail == st->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c, &ps.path, &pi, tx_buf_.get() + len, max_udp,
                                               &ndata, flags, sid, vec, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account_written(*st, ndata, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
        if (!st->has_unsent()) {
          st->in_send_queue = false;
          send_queue_.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        st->flow_blocked = true;
        continue;  // the loop above drops it from the queue
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        st->stop_sending = true;
        st->in_send_queue = false;
        send_queue_.pop_front();
        st->writable.notify();
        continue;
      }
      handle_error(static_cast<int>(n));
      return;
    }
    if (st && ndata >= 0) {
      account_written(*st, ndata, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      // Round robin: a stream that filled a packet goes to the back of the queue.
      send_queue_.pop_front();
      if (st->has_unsent()) {
        send_queue_.push_back(st);
      } else {
        st->in_send_queue = false;
      }
    }
    if (n == 0) break;

    const auto size = static_cast<std::size_t>(n);
    if (count > 0 && (!ngtcp2_path_eq(&batch_path.path, &ps.path) || size > segment)) {
      // A packet that cannot join the train: send the train, then start a new one with it.
      if (!flush(batch_path.path, len, segment)) return;
      std::memmove(tx_buf_.get(), tx_buf_.get() + len, size);
      len = 0;
      count = 0;
    }
    if (count == 0) {
      ngtcp2_path_copy(&batch_path.path, &ps.path);
      segment = size;
    }
    len += size;
    ++count;
    const bool full = count == max_pkts;
    if (size < segment || full || len + max_udp > tx_cap_) {
      if (!flush(batch_path.path, len, segment)) return;
      len = 0;
      count = 0;
      if (full) {
        // A full train: pacing decides when the next one leaves. ngtcp2 lets a packet go up to
        // a millisecond early, so a next train due that soon is queued behind the packets
        // already received instead of costing a timer reset.
        ngtcp2_conn_update_pkt_tx_time(c, ts);
        if (ngtcp2_conn_get_expiry(c) <= now_ns() + NGTCP2_MILLISECONDS) {
          schedule_write();
        } else {
          arm_timer();
        }
        return;
      }
    }
  }
  if (count > 0 && !flush(batch_path.path, len, segment)) return;
  ngtcp2_conn_update_pkt_tx_time(c, ts);
  arm_timer();
}

bool ConnCore::flush(const ngtcp2_path& path, std::size_t len, std::size_t segment) {
  SendOutcome out = ep_->send(path.remote, {tx_buf_.get(), len}, segment);
  if (out.error == 0 || out.error != EAGAIN) return true;  // other send errors count as loss
  // The socket is full: keep the rest of the train and wait until it can be sent.
  ngtcp2_path_storage_zero(&pending_.path);
  ngtcp2_path_copy(&pending_.path.path, &path);
  pending_.offset = out.sent;
  pending_.len = len - out.sent;
  pending_.segment = segment;
  tx_blocked_ = true;
  ngtcp2_conn_update_pkt_tx_time(conn_.get(), now_ns());
  ep_->wait_writable(shared_from_this());
  return false;
}

void ConnCore::resume_blocked() {
  if (terminated_ || !tx_blocked_) return;
  SendOutcome out = ep_->send(pending_.path.path.remote,
                              {tx_buf_.get() + pending_.offset, pending_.len}, pending_.segment);
  if (out.error == EAGAIN) {
    pending_.offset += out.sent;
    pending_.len -= out.sent;
    ep_->wait_writable(shared_from_this());
    return;
  }
  tx_blocked_ = false;
  write();
}

void ConnCore::arm_timer() {
  if (terminated_) return;
  std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_.get());
  const std::uint64_t now = now_ns();
  if (expiry <= now + NGTCP2_MILLISECONDS) {
    // Due already, or a pacing slot that ngtcp2 lets pass up to a millisecond early: most often
    // the slot after packets just sent, with nothing left to send. Handled here instead of by a
    // timer that would fire at once (two timer resets and a wake-up).
    if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), now); rv != 0) {
      handle_error(rv);
      return;
    }
    if (expiry <= now) {
      schedule_write();  // what the expired timer calls for goes out there, and it re-arms
      return;
    }
    expiry = ngtcp2_conn_get_expiry(conn_.get());
    // With nothing of ours waiting to go out, an expiry this close is almost always the delayed
    // ACK, which ngtcp2 holds for only an eighth of the RTT (microseconds on a short path), and
    // which no packet carries before it is due. Waiting a little longer lets the answer the
    // application is preparing carry it, instead of an ACK-only packet and a wake-up on both
    // sides. The hold stays far below the max_ack_delay the peer allows for; the other expiries
    // this close (a loss declared by time) are at most that much later.
    if (send_queue_.empty() && expiry < now + kAckHold) expiry = now + kAckHold;
  }
  // Re-arming costs a system call; a timer already set to fire no later is kept (firing early
  // is harmless: ngtcp2 handles only what has expired, and the timer is then set anew).
  if (armed_expiry_ != 0 && armed_expiry_ <= expiry) return;
  if (expiry == UINT64_MAX) return;
  armed_expiry_ = expiry;
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (terminated_) return;
  armed_expiry_ = 0;
  int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_ns());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  write();
}

}  // namespace qvx::quic::detail
