#pragma once
// One QUIC connection: the ngtcp2 state machine, its TLS session, its streams and its timer.
// Everything here runs on the endpoint's strand; ngtcp2 callbacks only record state, and the
// reading, writing and closing happen in the methods below.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "net/quic/close_reason.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/signal.hpp"
#include "net/quic/stream_state.hpp"
#include "net/quic/tls.hpp"

namespace qvx::quic::detail {

class EndpointCore;
using Strand = asio::strand<asio::any_io_executor>;

struct ConnDeleter {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  // Packets per train: enough to amortise the system call, few enough to keep pacing smooth.
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxPacket = 1500;
  // The shortest wait for a timer while nothing is queued to send (see arm_timer).
  static constexpr std::uint64_t kAckHold = NGTCP2_MILLISECONDS;

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server);
  ~ConnCore();

  // Creates the client side of a connection to `remote` and queues its first flight.
  static std::expected<std::shared_ptr<ConnCore>, std::string> make_client(
      std::shared_ptr<EndpointCore> ep, const ngtcp2_addr& remote, const std::string& server_name);
  // Creates the server side for a client's first Initial packet (`hd` from ngtcp2_accept).
  static std::expected<std::shared_ptr<ConnCore>, std::string> make_server(
      std::shared_ptr<EndpointCore> ep, const ngtcp2_pkt_hd& hd, const ngtcp2_addr& remote);

  const Strand& strand() const;
  const ngtcp2_cid& scid() const { return scid_; }

  // --- on the strand ---
  void feed(const ngtcp2_path& path, std::span<const std::uint8_t> packet);
  void write();  // sends what ngtcp2 has to send, then re-arms the timer
  void schedule_write();
  void close_local(std::uint64_t code, std::string_view reason);
  std::expected<void, std::string> migrate(const ngtcp2_addr& local);
  bool terminated() const { return terminated_; }
  void resume_blocked();  // the socket became writable again

  asio::awaitable<std::expected<void, HandshakeError>> handshake(
      std::chrono::steady_clock::duration limit, std::optional<asio::awaitable<void>> stop);
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, std::error_code>> open_stream();
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, std::error_code>> accept_stream();
  asio::awaitable<CloseReason> wait_closed();

  // Takes buffered bytes of `st` without waiting (0 when none).
  std::size_t stream_take(StreamState& st, std::span<std::uint8_t> buf);
  asio::awaitable<std::expected<std::size_t, std::error_code>> stream_read(
      std::shared_ptr<StreamState> st, std::span<std::uint8_t> buf);
  asio::awaitable<std::expected<void, std::error_code>> stream_write(
      std::shared_ptr<StreamState> st, std::span<const std::uint8_t> data);
  std::expected<void, std::error_code> stream_finish(const std::shared_ptr<StreamState>& st);
  void stream_reset(const std::shared_ptr<StreamState>& st, std::uint64_t code);
  // The owner dropped its last handle: an unfinished stream is reset, a finished one stops
  // reading, and unread bytes go back to the peer as credit.
  void stream_release(const std::shared_ptr<StreamState>& st);

  // --- any thread ---
  std::optional<CloseReason> close_reason() const;
  std::vector<std::vector<std::uint8_t>> peer_chain() const;

  // --- ngtcp2 callbacks (record state only) ---
  ngtcp2_conn* raw() const { return conn_.get(); }
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len,
                     void* stream_user_data);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len, void* stream_user_data);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, void* stream_user_data);
  int on_stream_reset(std::uint64_t code, void* stream_user_data);
  int on_stop_sending(void* stream_user_data);
  int on_extend_max_streams();
  int on_extend_max_stream_data(void* stream_user_data);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);

 private:
  bool established() const { return server_ ? handshake_completed_ : handshake_confirmed_; }
  void handle_error(int rv);
  void send_close(const ngtcp2_connection_close_error& err);
  void terminate(CloseReason reason);
  void arm_timer();
  void on_timer();
  void after_events();
  bool flush(const ngtcp2_path& path, std::size_t len, std::size_t segment);
  void enqueue_send(const std::shared_ptr<StreamState>& st);
  void account_written(StreamState& st, ngtcp2_ssize n, bool fin);
  std::shared_ptr<StreamState> new_stream(std::int64_t id);
  std::error_code write_error(const StreamState& st) const;

  std::shared_ptr<EndpointCore> ep_;
  bool server_;
  ngtcp2_crypto_conn_ref ref_{};
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  std::optional<TlsSession> tls_;
  ngtcp2_cid scid_{};

  ChunkPool pool_;  // declared before the streams, whose queues return chunks to it
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::uint64_t remote_streams_closed_ = 0;  // credit to hand back to the peer

  Signal state_changed_;  // handshake progress, new streams, stream credit, termination
  asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = 0;  // when the pending timer fires; 0 when none is pending
  bool write_scheduled_ = false;

  // Packets are built here and sent as one train; when the socket is full the rest waits.
  std::unique_ptr<std::uint8_t[]> tx_buf_;
  std::size_t tx_cap_ = 0;
  struct Pending {
    ngtcp2_path_storage path;
    std::size_t offset = 0, len = 0, segment = 0;
  } pending_;
  bool tx_blocked_ = false;
  // Flow-control credit handed back since the last write, and how much of it calls for a write
  // of its own: an eighth of the smallest window, well before the peer could run dry.
  std::uint64_t credit_since_write_ = 0;
  std::uint64_t credit_write_threshold_;
  std::vector<std::uint8_t> close_packet_;  // our CONNECTION_CLOSE, repeated while closing
  ngtcp2_path_storage close_path_{};

  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  bool alpn_checked_ = false;
  bool announced_ = false;
  bool terminated_ = false;

  mutable std::mutex mu_;  // guards the two fields below, read from any thread
  std::optional<CloseReason> close_;
  std::vector<std::vector<std::uint8_t>> peer_chain_;
};

}  // namespace qvx::quic::detail
