#pragma once
// The shared state behind an Endpoint: the socket and its receive loop, the table routing
// datagrams to connections by destination connection ID, and the queue of accepted connections.
// Connections of one endpoint share its strand, so they call in here directly.
#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "net/quic/cid.hpp"
#include "net/quic/config.hpp"
#include "net/quic/conn_core.hpp"
#include "net/quic/signal.hpp"
#include "net/quic/tls.hpp"
#include "net/quic/udp_io.hpp"

namespace qvx::quic::detail {

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::ip::udp::socket socket, bool server, std::shared_ptr<TlsContext> tls,
               TransportSettings settings);

  const Strand& strand() const { return strand_; }
  bool is_server() const { return server_; }
  const TlsContext& tls() const { return *tls_; }
  const TransportSettings& settings() const { return settings_; }
  const ngtcp2_addr& local_addr() const { return local_; }
  asio::ip::udp::endpoint local_endpoint() const;

  // --- on the strand ---
  void start();
  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& conn);
  void remove_cid(const ngtcp2_cid& cid);
  void forget(const ConnCore* conn);
  void announce(std::shared_ptr<ConnCore> conn);  // a server connection finished its handshake
  SendOutcome send(const ngtcp2_addr& to, std::span<const std::uint8_t> data, std::size_t segment);
  void wait_writable(std::shared_ptr<ConnCore> conn);
  std::expected<void, std::string> rebind(asio::ip::udp::socket socket);
  void close(std::uint64_t code, std::string_view reason);
  bool closed() const { return closed_; }
  asio::awaitable<std::expected<std::shared_ptr<ConnCore>, std::error_code>> accept();

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<asio::ip::udp::socket> socket);
  void dispatch(std::span<std::uint8_t> packet, const sockaddr* from, socklen_t from_len);
  void set_local();

  Strand strand_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  bool server_;
  std::shared_ptr<TlsContext> tls_;
  TransportSettings settings_;
  sockaddr_storage local_storage_{};
  ngtcp2_addr local_{};
  mutable std::mutex local_mu_;  // local_endpoint() is read from any thread
  asio::ip::udp::endpoint local_ep_;

  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> by_cid_;
  std::vector<std::shared_ptr<ConnCore>> touched_;  // connections fed by the current batch
  std::deque<std::shared_ptr<ConnCore>> accepted_;
  Signal accept_signal_;
  RecvBatch rx_;
  UdpSender sender_;
  bool closed_ = false;
};

}  // namespace qvx::quic::detail
