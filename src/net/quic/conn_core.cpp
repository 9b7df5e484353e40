/*
 * Implements one QUIC connection on top of ngtcp2: client or server setup, feeding received
 * packets, error mapping, closing, and the waits an owner runs. ngtcp2 callbacks only set flags
 * and notify state_changed_; after_events then acts on those flags once ngtcp2 has returned.
 * terminate is the single way out. It records the reason, wakes stream and state waiters, and
 * drops the streams. It then removes the connection from the endpoint at once, or after a closing
 * period of repeating the close packet. close_ and peer_chain_ are written and copied under mu_.
 */
#include "net/quic/conn_core.hpp"

#include <fmt/format.h>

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

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  // ngtcp2_crypto finds the connection through this ref from inside the TLS session; user_data is
  // set to the owning ConnCore in the constructor.
  return static_cast<ConnCore*>(ref->user_data)->raw();
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportSettings& t) {
  // With the defaults (16 MiB connection window, 4 MiB stream window), initial_max_data is 16 MiB
  // and max_window is 32 MiB, so ngtcp2 may grow the window to twice the start. An idle_timeout of
  // 0 gives max_idle_timeout 0, and the peer may open no unidirectional streams.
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

asio::awaitable<void> sleep_until(asio::steady_timer& t) {
  // as_tuple makes the wait complete with an error code instead of throwing, whether the timer
  // expires or is cancelled.
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Completes only when cancelled; stands in for "no stop signal".
asio::awaitable<bool> cancelled() {
  // Reads the calling coroutine's cancellation state and returns at once whether it has been
  // cancelled.
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// tx_buf_ holds up to kMaxBatch packets of kMaxPacket bytes. credit_write_threshold_ is one eighth
// of the smaller window, at least 1; with the defaults that is 4 MiB / 8 = 512 KiB.
ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, bool server)
    : ep_(std::move(ep)),
      server_(server),
      state_changed_(ep_->strand()),
      timer_(ep_->strand()),
      tx_buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxBatch * kMaxPacket)),
      tx_cap_(kMaxBatch * kMaxPacket),
      credit_write_threshold_(
          std::max<std::uint64_t>(1, std::min(ep_->settings().stream_window, ep_->settings().connection_window) / 8)) {
  // ref_ lives inside this object, so the pointer handed to TLS stays valid for the ConnCore's
  // lifetime.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
}

ConnCore::~ConnCore() = default;

const Strand& ConnCore::strand() const { return ep_->strand(); }

std::expected<std::shared_ptr<ConnCore>, std::string> ConnCore::make_client(
    std::shared_ptr<EndpointCore> ep, const ngtcp2_addr& remote, const std::string& server_name) {
  auto self = std::make_shared<ConnCore>(ep, false);
  // The TLS session comes first on the client; if it fails, the half-built object is dropped with
  // `self`.
  auto tls = TlsSession::client(ep->tls(), &self->ref_, server_name);
  if (!tls) return std::unexpected(tls.error());
  self->tls_.emplace(std::move(*tls));

  ngtcp2_cid dcid;
  // The client picks both IDs: the DCID for its first Initial packets, and scid_ as its own ID.
  random_cid(dcid);
  random_cid(self->scid_);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, ep->settings());
  ngtcp2_path path{ep->local_addr(), remote, nullptr};
  auto cb = client_callbacks();
  ngtcp2_conn* raw = nullptr;
  // self.get() becomes ngtcp2's user_data, the pointer every callback resolves back to this
  // object.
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
  // Registering scid_ lets the endpoint route packets addressed to it here.
  ep->add_cid(self->scid_, self);
  return self;
}

std::expected<std::shared_ptr<ConnCore>, std::string> ConnCore::make_server(
    std::shared_ptr<EndpointCore> ep, const ngtcp2_pkt_hd& hd, const ngtcp2_addr& remote) {
  auto self = std::make_shared<ConnCore>(ep, true);
  // On the server, the ngtcp2 connection is created before its TLS session, the reverse of the
  // client order.
  random_cid(self->scid_);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, ep->settings());
  // The ID the client first addressed is echoed as original_dcid, and a random stateless reset
  // token is issued with it.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_path path{ep->local_addr(), remote, nullptr};
  auto cb = server_callbacks();
  ngtcp2_conn* raw = nullptr;
  // The client's source ID becomes our destination, and the version is the one the client used.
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
  // After termination, each arriving packet is answered with the stored close packet. If no close
  // was sent (draining, idle timeout), packets are dropped silently.
  if (terminated_) {
    if (!close_packet_.empty()) {
      ep_->send(close_path_.path.remote, close_packet_, close_packet_.size());
    }
    return;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, packet.data(), packet.size(), now_ns());
  // Any nonzero result ends the connection through handle_error.
  if (rv != 0) handle_error(rv);
}

void ConnCore::after_events() {
  // Runs after ngtcp2 has returned, so it may send packets and call into the endpoint, which the
  // callbacks themselves do not.
  if (terminated_) return;
  // The ALPN check happens once, right after handshake completion; the peer's certificate chain is
  // captured at the same moment.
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
  // A server connection is announced to its endpoint only once, and only after the ALPN check
  // passed, since a failed check returns above.
  if (server_ && handshake_completed_ && !announced_) {
    announced_ = true;
    ep_->announce(shared_from_this());
  }
  if (remote_streams_closed_ > 0) {
    // Closed peer streams are handed back as fresh stream credit in one batch; for example, three
    // closures since the last call allow three more streams.
    ngtcp2_conn_extend_max_streams_bidi(conn_.get(), remote_streams_closed_);
    remote_streams_closed_ = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors and closing

void ConnCore::handle_error(int rv) {
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_default(&err);
  switch (rv) {
    // The peer's close is kept as received, and nothing is sent back.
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
    // Idle close, handshake timeout and a dropped connection send no close packet, so terminate
    // removes the connection at once.
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate({CloseKind::IdleTimeout, false, 0, {}});
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate({CloseKind::HandshakeTimeout, false, 0, {}});
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate({CloseKind::Transport, false, 0, ngtcp2_strerror(rv)});
      return;
    // A local TLS failure sends its alert to the peer. The recorded code is NGTCP2_CRYPTO_ERROR
    // plus the alert, the same encoding a peer's refusal arrives in.
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, alert, nullptr, 0);
      send_close(err);
      terminate({CloseKind::HandshakeFailed, false, NGTCP2_CRYPTO_ERROR + alert,
                 tls_->failure_text(alert)});
      return;
    }
    default:
      // Any other library error is mapped to a transport error code and sent as a transport close.
      ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
      send_close(err);
      terminate({CloseKind::Transport, false, err.error_code, ngtcp2_strerror(rv)});
      return;
  }
}

void ConnCore::send_close(const ngtcp2_connection_close_error& err) {
  ngtcp2_conn* c = conn_.get();
  // A connection already closing or draining must not send another close; close_packet_ stays
  // empty, and terminate then removes the connection at once.
  if (ngtcp2_conn_is_in_closing_period(c) || ngtcp2_conn_is_in_draining_period(c)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c, &ps.path, &pi, tx_buf_.get(), kMaxPacket,
                                                      &err, now_ns());
  // If writing fails or yields nothing, no close packet is kept.
  if (n <= 0) return;
  const auto len = static_cast<std::size_t>(n);
  ep_->send(ps.path.remote, {tx_buf_.get(), len}, len);
  // Kept for the closing period: a peer that missed it is answered with it again.
  close_packet_.assign(tx_buf_.get(), tx_buf_.get() + len);
  // The path is copied into close_path_'s own storage, because `ps` and the addresses inside it
  // end with this call.
  ngtcp2_path_storage_zero(&close_path_);
  ngtcp2_path_copy(&close_path_.path, &ps.path);
}

void ConnCore::close_local(std::uint64_t code, std::string_view reason) {
  // Calling it again after termination does nothing: nothing is sent and the recorded reason
  // stays.
  if (terminated_) return;
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_set_application_error(
      &err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(err);
  terminate({CloseKind::Application, false, code, std::string(reason)});
}

void ConnCore::terminate(CloseReason reason) {
  // terminate is idempotent; the first reason recorded is the one kept.
  if (terminated_) return;
  terminated_ = true;
  {
    std::lock_guard lock(mu_);
    close_ = std::move(reason);
  }
  timer_.cancel();
  for (auto& [id, st] : streams_) {
    // Waking every stream waiter lets blocked reads and writes return now that the connection is
    // gone.
    st->readable.notify();
    st->writable.notify();
  }
  streams_.clear();  // breaks the stream -> connection -> stream cycle
  send_queue_.clear();
  incoming_.clear();
  state_changed_.notify();
  if (close_packet_.empty()) {
    ep_->forget(this);
    return;
  }
  // Closing period: stay reachable for three PTOs to repeat the close, then go.
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get())));
  // The timer holds only a weak reference. If the connection is destroyed or the timer cancelled
  // first, nothing more happens.
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->ep_->forget(self.get());
  });
}

std::expected<void, std::string> ConnCore::migrate(const ngtcp2_addr& local) {
  // Migrating a terminated connection is a no-op that reports success.
  if (terminated_) return {};
  const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_.get());
  ngtcp2_path path{local, cur->remote, nullptr};
  if (int rv = ngtcp2_conn_initiate_immediate_migration(conn_.get(), &path, now_ns()); rv != 0) {
    return std::unexpected(ngtcp2_strerror(rv));
  }
  tx_blocked_ = false;  // the train waiting for the old socket is lost with it
  // Writes go out again at once, on the new local address.
  write();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Awaitables run on the strand

asio::awaitable<std::expected<void, HandshakeError>> ConnCore::handshake(
    std::chrono::steady_clock::duration limit, std::optional<asio::awaitable<void>> stop) {
  using namespace asio::experimental::awaitable_operators;
  // Holds the connection alive across the suspensions below.
  auto self = shared_from_this();
  asio::steady_timer deadline(strand(), limit);
  // Checks for cancellation before each wait and wakes on every state change until the handshake
  // completes or the connection ends.
  auto progress = [this]() -> asio::awaitable<void> {
    while (!established() && !terminated_) {
      // A named result: g++ 12 miscompiles a co_await inside an if condition.
      bool stop = co_await cancelled();
      if (stop) co_return;
      co_await state_changed_.wait();
    }
  };
  // Result index 0 is progress, 1 the deadline, 2 the stop signal.
  std::size_t winner = 0;
  if (stop) {
    auto r = co_await (progress() || sleep_until(deadline) || std::move(*stop));
    winner = r.index();
  } else {
    auto r = co_await (progress() || sleep_until(deadline));
    winner = r.index();
  }
  // Progress also finishes on termination or cancellation, so success is checked again rather than
  // assumed.
  if (winner == 0) {
    if (established() && !terminated_) co_return std::expected<void, HandshakeError>{};
    auto reason = close_reason();
    // The transport's own handshake timer can fire first; to the caller that is a timeout too.
    if (reason && reason->kind == CloseKind::HandshakeTimeout)
      co_return std::unexpected(HandshakeError{HandshakeError::Kind::TimedOut, "handshake timed out"});
    co_return std::unexpected(HandshakeError{HandshakeError::Kind::Failed,
                                             reason ? reason->text() : "connection closed"});
  }
  // Abandoned: tell the server, if it is listening at all, and free the connection.
  const bool timed_out = winner == 1;
  // An abandoned handshake ends with an application close, code 0, whose reason text says why.
  close_local(0, timed_out ? "handshake timed out" : "stopped");
  co_return std::unexpected(HandshakeError{
      timed_out ? HandshakeError::Kind::TimedOut : HandshakeError::Kind::Stopped,
      timed_out ? "handshake timed out" : "stopped"});
}

asio::awaitable<CloseReason> ConnCore::wait_closed() {
  // The loop reads terminated_ on each wake; terminate records close_ before notifying, so the
  // dereference below always finds a value.
  auto self = shared_from_this();
  while (!terminated_) co_await state_changed_.wait();
  co_return *close_reason();
}

std::optional<CloseReason> ConnCore::close_reason() const {
  // Returns a copy taken under mu_.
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

int ConnCore::on_extend_max_streams() {
  state_changed_.notify();
  return 0;
}

// The new ID gets the length ngtcp2 requests, plus a random reset token, and is registered with
// the endpoint so packets addressed to it reach this connection.
int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  ep_->add_cid(*cid, shared_from_this());
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  // Unregistering the retired ID stops the endpoint from routing packets for it here.
  ep_->remove_cid(*cid);
  return 0;
}

}  // namespace qvx::quic::detail
