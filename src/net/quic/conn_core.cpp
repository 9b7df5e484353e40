#include "net/quic/conn_core.hpp"

#include <fmt/format.h>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "net/quic/callbacks.hpp"
#include "net/quic/cid.hpp"
#include "net/quic/clock.hpp"
#include "net/quic/endpoint_core.hpp"

namespace qvx::quic::detail {
namespace {

// Packets per train: enough to amortise the system call, few enough to keep pacing smooth.
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxPacket = 1500;

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->raw();
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.max_window = 2 * t.connection_window;
  s.max_stream_window = 2 * t.stream_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = t.connection_window;
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Spare connection IDs let a client migrate more than once in quick succession.
  p.active_connection_id_limit = 4;
}

StreamState* state_of(void* stream_user_data) { return static_cast<StreamState*>(stream_user_data); }

asio::awaitable<void> sleep_until(asio::steady_timer& t) {
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Completes only when cancelled; stands in for "no stop signal".
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, bool server)
    : ep_(std::move(ep)),
      server_(server),
      state_changed_(ep_->strand()),
      timer_(ep_->strand()),
      tx_buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxBatch * kMaxPacket)),
      tx_cap_(kMaxBatch * kMaxPacket) {
  ref_.get_conn = get_conn;
  ref_.user_data = this;
}

ConnCore::~ConnCore() = default;

const Strand& ConnCore::strand() const { return ep_->strand(); }

std::expected<std::shared_ptr<ConnCore>, std::string> ConnCore::make_client(
    std::shared_ptr<EndpointCore> ep, const ngtcp2_addr& remote, const std::string& server_name) {
  auto self = std::make_shared<ConnCore>(ep, false);
  auto tls = TlsSession::client(ep->tls(), &self->ref_, server_name);
  if (!tls) return std::unexpected(tls.error());
  self->tls_.emplace(std::move(*tls));

  ngtcp2_cid dcid;
  random_cid(dcid);
  random_cid(self->scid_);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, ep->settings());
  ngtcp2_path path{ep->local_addr(), remote, nullptr};
  auto cb = client_callbacks();
  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &self->scid_, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, self.get());
      rv != 0) {
    return std::unexpected(ngtcp2_strerror(rv));
  }
  self->conn_.reset(raw);
  ngtcp2_conn_set_tls_native_handle(raw, self->tls_->native());
  auto keep_alive = ep->settings().keep_alive;
  if (keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        raw, static_cast<ngtcp2_duration>(keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
  ep->add_cid(self->scid_, self);
  return self;
}

std::expected<std::shared_ptr<ConnCore>, std::string> ConnCore::make_server(
    std::shared_ptr<EndpointCore> ep, const ngtcp2_pkt_hd& hd, const ngtcp2_addr& remote) {
  auto self = std::make_shared<ConnCore>(ep, true);
  random_cid(self->scid_);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, ep->settings());
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_path path{ep->local_addr(), remote, nullptr};
  auto cb = server_callbacks();
  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_server_new(&raw, &hd.scid, &self->scid_, &path, hd.version, &cb,
                                      &settings, &params, nullptr, self.get());
      rv != 0) {
    return std::unexpected(ngtcp2_strerror(rv));
  }
  self->conn_.reset(raw);
  auto tls = TlsSession::server(ep->tls(), &self->ref_);
  if (!tls) return std::unexpected(tls.error());
  self->tls_.emplace(std::move(*tls));
  ngtcp2_conn_set_tls_native_handle(raw, self->tls_->native());
  auto keep_alive = ep->settings().keep_alive;
  if (keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        raw, static_cast<ngtcp2_duration>(keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
  ep->add_cid(self->scid_, self);
  ep->add_cid(hd.dcid, self);  // the client keeps using it until it learns our ID
  return self;
}

// ---------------------------------------------------------------------------------------------
// Reading, writing, timer

void ConnCore::feed(const ngtcp2_path& path, std::span<const std::uint8_t> packet) {
  if (terminated_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, packet.data(), packet.size(), now_ns());
  if (rv != 0) handle_error(rv);
}

void ConnCore::after_events() {
  if (terminated_) return;
  if (handshake_completed_ && !alpn_checked_) {
    alpn_checked_ = true;
    {
      std::lock_guard lock(mu_);
      peer_chain_ = tls_->peer_chain();
    }
    // GnuTLS refuses a mismatch on both sides; this guards against a peer that selected none.
    if (!tls_->alpn_is(ep_->tls().alpn())) {
      ngtcp2_connection_close_error err;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, 120 /* no_application_protocol */,
                                                                  nullptr, 0);
      send_close(err);
      terminate({CloseKind::HandshakeFailed, false, 0, "peer did not select our application protocol"});
      return;
    }
  }
  if (server_ && handshake_completed_ && !announced_) {
    announced_ = true;
    ep_->announce(shared_from_this());
  }
  if (remote_streams_closed_ > 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_.get(), remote_streams_closed_);
    remote_streams_closed_ = 0;
  }
}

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
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_.get());
  // Re-arming costs a system call; a timer already set to fire no later is kept (firing early
  // is harmless: ngtcp2 handles only what has expired, and the timer is then set anew).
  if (armed_expiry_ != 0 && armed_expiry_ <= expiry) return;
  if (expiry == UINT64_MAX) return;
  armed_expiry_ = expiry;
  const std::uint64_t now = now_ns();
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

// ---------------------------------------------------------------------------------------------
// Errors and closing

void ConnCore::handle_error(int rv) {
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_default(&err);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed: keep its reason, send nothing more.
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_.get(), &peer);
      std::string text(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      CloseReason r{CloseKind::Transport, true, peer.error_code, text};
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        r.kind = CloseKind::Application;
      } else if (peer.error_code >= NGTCP2_CRYPTO_ERROR && peer.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        r.kind = CloseKind::HandshakeFailed;
        r.reason = fmt::format("refused by peer ({})",
                               alert_text(static_cast<std::uint8_t>(peer.error_code & 0xff)));
      }
      terminate(std::move(r));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate({CloseKind::IdleTimeout, false, 0, {}});
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate({CloseKind::HandshakeTimeout, false, 0, {}});
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate({CloseKind::Transport, false, 0, ngtcp2_strerror(rv)});
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, alert, nullptr, 0);
      send_close(err);
      terminate({CloseKind::HandshakeFailed, false, NGTCP2_CRYPTO_ERROR + alert,
                 tls_->failure_text(alert)});
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
      send_close(err);
      terminate({CloseKind::Transport, false, err.error_code, ngtcp2_strerror(rv)});
      return;
  }
}

void ConnCore::send_close(const ngtcp2_connection_close_error& err) {
  ngtcp2_conn* c = conn_.get();
  if (ngtcp2_conn_is_in_closing_period(c) || ngtcp2_conn_is_in_draining_period(c)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c, &ps.path, &pi, tx_buf_.get(), kMaxPacket,
                                                      &err, now_ns());
  if (n > 0) ep_->send(ps.path.remote, {tx_buf_.get(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void ConnCore::close_local(std::uint64_t code, std::string_view reason) {
  if (terminated_) return;
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_set_application_error(
      &err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(err);
  terminate({CloseKind::Application, false, code, std::string(reason)});
}

void ConnCore::terminate(CloseReason reason) {
  if (terminated_) return;
  terminated_ = true;
  {
    std::lock_guard lock(mu_);
    close_ = std::move(reason);
  }
  timer_.cancel();
  for (auto& [id, st] : streams_) {
    st->readable.notify();
    st->writable.notify();
  }
  streams_.clear();  // breaks the stream -> connection -> stream cycle
  send_queue_.clear();
  incoming_.clear();
  state_changed_.notify();
  ep_->forget(this);
}

std::expected<void, std::string> ConnCore::migrate(const ngtcp2_addr& local) {
  if (terminated_) return {};
  const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_.get());
  ngtcp2_path path{local, cur->remote, nullptr};
  if (int rv = ngtcp2_conn_initiate_immediate_migration(conn_.get(), &path, now_ns()); rv != 0) {
    return std::unexpected(ngtcp2_strerror(rv));
  }
  tx_blocked_ = false;  // the train waiting for the old socket is lost with it
  write();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Awaitables run on the strand

asio::awaitable<std::expected<void, HandshakeError>> ConnCore::handshake(
    std::chrono::steady_clock::duration limit, std::optional<asio::awaitable<void>> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  asio::steady_timer deadline(strand(), limit);
  auto progress = [this]() -> asio::awaitable<void> {
    while (!established() && !terminated_) {
      if (co_await cancelled()) co_return;
      co_await state_changed_.wait();
    }
  };
  std::size_t winner = 0;
  if (stop) {
    auto r = co_await (progress() || sleep_until(deadline) || std::move(*stop));
    winner = r.index();
  } else {
    auto r = co_await (progress() || sleep_until(deadline));
    winner = r.index();
  }
  if (winner == 0) {
    if (established() && !terminated_) co_return std::expected<void, HandshakeError>{};
    auto reason = close_reason();
    co_return std::unexpected(HandshakeError{HandshakeError::Kind::Failed,
                                             reason ? reason->text() : "connection closed"});
  }
  // Abandoned: tell the server, if it is listening at all, and free the connection.
  const bool timed_out = winner == 1;
  close_local(0, timed_out ? "handshake timed out" : "stopped");
  co_return std::unexpected(HandshakeError{
      timed_out ? HandshakeError::Kind::TimedOut : HandshakeError::Kind::Stopped,
      timed_out ? "handshake timed out" : "stopped"});
}

std::shared_ptr<StreamState> ConnCore::new_stream(std::int64_t id) {
  auto st = std::make_shared<StreamState>(shared_from_this(), id, strand(), pool_);
  streams_.emplace(id, st);
  return st;
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, std::error_code>> ConnCore::open_stream() {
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

asio::awaitable<CloseReason> ConnCore::wait_closed() {
  auto self = shared_from_this();
  while (!terminated_) co_await state_changed_.wait();
  co_return *close_reason();
}

std::error_code ConnCore::write_error(const StreamState& st) const {
  if (terminated_) return std::make_error_code(std::errc::connection_aborted);
  if (st.local_reset || st.stop_sending || st.fin_wanted || st.closed) {
    return std::make_error_code(std::errc::broken_pipe);
  }
  return {};
}

asio::awaitable<std::expected<std::size_t, std::error_code>> ConnCore::stream_read(
    std::shared_ptr<StreamState> st, std::span<std::uint8_t> buf) {
  for (;;) {
    if (st->rx.size() > 0) {
      std::size_t n = st->rx.read(buf.data(), buf.size());
      if (!terminated_) {
        // Hand the consumed bytes back to the peer as flow-control credit.
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), st->id, n);
        ngtcp2_conn_extend_max_offset(conn_.get(), n);
        schedule_write();
      }
      co_return n;
    }
    if (st->rx_fin) co_return 0;
    if (st->rx_reset) co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
    if (terminated_ || st->local_reset || st->closed) {
      co_return std::unexpected(std::make_error_code(std::errc::connection_aborted));
    }
    co_await st->readable.wait();
  }
}

void ConnCore::enqueue_send(const std::shared_ptr<StreamState>& st) {
  if (!st->in_send_queue) {
    st->in_send_queue = true;
    send_queue_.push_back(st);
  }
  schedule_write();
}

asio::awaitable<std::expected<void, std::error_code>> ConnCore::stream_write(
    std::shared_ptr<StreamState> st, std::span<const std::uint8_t> data) {
  const std::size_t limit = ep_->settings().stream_send_buffer;
  std::size_t off = 0;
  while (off < data.size()) {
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
  st->fin_wanted = true;
  enqueue_send(st);
  return {};
}

void ConnCore::stream_reset(const std::shared_ptr<StreamState>& st, std::uint64_t code) {
  if (terminated_ || st->local_reset) return;
  st->local_reset = true;
  if (!st->closed) ngtcp2_conn_shutdown_stream(conn_.get(), st->id, code);
  st->readable.notify();
  st->writable.notify();
  schedule_write();
}

void ConnCore::stream_release(const std::shared_ptr<StreamState>& st) {
  if (terminated_ || st->closed) return;
  if (st->rx.size() > 0) {
    ngtcp2_conn_extend_max_offset(conn_.get(), st->rx.size());
    st->rx.drop(st->rx.size());
  }
  if (!st->fin_wanted && !st->local_reset) {
    st->local_reset = true;
    ngtcp2_conn_shutdown_stream(conn_.get(), st->id, 0);
  } else if (!st->rx_fin && !st->rx_reset) {
    ngtcp2_conn_shutdown_stream_read(conn_.get(), st->id, 0);
  }
  schedule_write();
}

std::optional<CloseReason> ConnCore::close_reason() const {
  std::lock_guard lock(mu_);
  return close_;
}

std::vector<std::vector<std::uint8_t>> ConnCore::peer_chain() const {
  std::lock_guard lock(mu_);
  return peer_chain_;
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: record, wake, nothing else

int ConnCore::on_handshake_completed() {
  handshake_completed_ = true;
  state_changed_.notify();
  return 0;
}

int ConnCore::on_handshake_confirmed() {
  handshake_confirmed_ = true;
  state_changed_.notify();
  return 0;
}

int ConnCore::on_stream_data(std::uint32_t flags, std::int64_t, const std::uint8_t* data,
                             std::size_t len, void* sud) {
  StreamState* st = state_of(sud);
  if (st == nullptr) return 0;
  st->rx.append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rx_fin = true;
  st->readable.notify();
  return 0;
}

int ConnCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t len, void* sud) {
  StreamState* st = state_of(sud);
  if (st == nullptr) return 0;
  const std::uint64_t end = offset + len;
  if (end > st->tx_acked) {
    st->tx.drop(static_cast<std::size_t>(end - st->tx_acked));
    st->tx_acked = end;
    st->writable.notify();
  }
  return 0;
}

int ConnCore::on_stream_open(std::int64_t id) {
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
  if (!ngtcp2_conn_is_local_stream(conn_.get(), id) && ngtcp2_is_bidi_stream(id)) {
    ++remote_streams_closed_;
  }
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

int ConnCore::on_extend_max_streams() {
  state_changed_.notify();
  return 0;
}

int ConnCore::on_extend_max_stream_data(void* sud) {
  if (StreamState* st = state_of(sud)) {
    if (st->flow_blocked) {
      st->flow_blocked = false;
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

int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  ep_->add_cid(*cid, shared_from_this());
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  ep_->remove_cid(*cid);
  return 0;
}

}  // namespace qvx::quic::detail
