/*
 * Owns an endpoint's UDP socket and routes received datagrams to connections by destination
 * connection ID. The receive loop, spawned on the strand by start, waits until the socket is
 * readable, reads batches and splits each segment train into packets for dispatch. dispatch finds
 * the owning connection, or on a server creates one, and feeds it the packet; every connection fed
 * during a wake-up writes once afterwards. Connections call back in to register and drop their
 * CIDs, send datagrams, wait for writability and announce finished server handshakes, which accept
 * then hands out. The local address is also cached under a mutex for readers on other threads.
 */
#include "net/quic/endpoint_core.hpp"

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cstring>

namespace qvx::quic::detail {

EndpointCore::EndpointCore(asio::ip::udp::socket socket, bool server,
                           std::shared_ptr<TlsContext> tls, TransportSettings settings)
    : strand_(asio::make_strand(socket.get_executor())),
      socket_(std::make_shared<asio::ip::udp::socket>(std::move(socket))),
      server_(server),
      tls_(std::move(tls)),
      settings_(settings),
      accept_signal_(strand_) {
  // asio's local_endpoint() throws when the socket has no local endpoint, so construction needs an
  // open socket.
  set_local();
}

void EndpointCore::set_local() {
  // Non-blocking because the batches read and send on the native handle directly; readiness comes
  // only from async_wait.
  socket_->non_blocking(true);
  tune_udp_socket(socket_->native_handle());
  auto ep = socket_->local_endpoint();
  std::memcpy(&local_storage_, ep.data(), ep.size());
  // local_ points into local_storage_, so it stays valid for the core's lifetime and a rebind
  // updates it in place.
  local_.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_storage_);
  local_.addrlen = static_cast<ngtcp2_socklen>(ep.size());
  // Only local_ep_ is locked, since it is the only copy read off the strand; local_ and
  // local_storage_ are used by strand code.
  std::lock_guard lock(local_mu_);
  local_ep_ = ep;
}

asio::ip::udp::endpoint EndpointCore::local_endpoint() const {
  std::lock_guard lock(local_mu_);
  return local_ep_;
}

void EndpointCore::start() {
  // The loop ends when its socket is closed (close or rebind); it logs nothing and throws
  // nothing, so detached loses no error.
  asio::co_spawn(strand_, receive_loop(socket_), asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<asio::ip::udp::socket> socket) {
  // Holding self keeps the core alive while the loop is suspended, even after every Endpoint
  // handle is gone.
  auto self = shared_from_this();
  for (;;) {
    auto [ec] = co_await socket->async_wait(asio::socket_base::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    // After a rebind, the old loop's socket is closed and no longer equals socket_. That loop
    // exits here, and only the loop started by rebind carries on.
    if (ec || closed_ || socket != socket_) co_return;
    // A few batches per wake-up; then let timers and writers on the strand have their turn.
    for (int round = 0; round < 4; ++round) {
      // n is the number of datagram slots filled; zero or a negative value ends reading for this
      // wake-up.
      int n = rx_.receive(socket->native_handle());
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        auto idx = static_cast<std::size_t>(i);
        auto train = rx_.data(idx);
        const std::size_t seg = rx_.segment(idx);
        // A slot may hold several equal-sized segments followed by a shorter one. For example,
        // 3000 bytes with a segment size of 1200 yields packets of 1200, 1200 and 600 bytes at
        // offsets 0, 1200 and 2400. A segment size of 0 skips the slot.
        for (std::size_t off = 0; seg > 0 && off < train.size(); off += seg) {
          dispatch(train.subspan(off, std::min(seg, train.size() - off)), rx_.from(idx),
                   rx_.from_len(idx));
        }
      }
      // A batch that did not fill every slot means the socket had no more datagrams, so the loop
      // returns to waiting rather than reading again.
      if (static_cast<std::size_t>(n) < RecvBatch::kSlots) break;
    }
    // Each connection fed during this wake-up writes once here, after all its packets are in,
    // instead of once per packet.
    for (auto& conn : touched_) conn->write();
    touched_.clear();
  }
}

void EndpointCore::dispatch(std::span<std::uint8_t> packet, const sockaddr* from,
                            socklen_t from_len) {
  ngtcp2_version_cid vc;
  // Packets whose version and connection IDs cannot be decoded with kCidLen are dropped without a
  // reply.
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLen) != 0) return;
  ngtcp2_addr remote{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from)),
                     static_cast<ngtcp2_socklen>(from_len)};
  // The path pairs the current local address with the sender's address. The remote side points
  // into the receive batch, so it is only valid during this dispatch.
  ngtcp2_path path{local_, remote, nullptr};

  std::shared_ptr<ConnCore> conn;
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    conn = it->second;
  } else {
    // For an unknown destination ID, a client or a closed server drops the packet. An open server
    // goes on only if ngtcp2_accept takes the packet as a valid first packet.
    if (!server_ || closed_) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
    auto made = ConnCore::make_server(shared_from_this(), hd, remote);
    if (!made) return;  // a peer we cannot even start with gets silence
    conn = std::move(*made);
  }
  conn->feed(path, packet);
  // Duplicates are only checked against the last entry. Consecutive packets for one connection add
  // it once, but a connection interleaved with others can be listed, and so write, more than once.
  if (touched_.empty() || touched_.back() != conn) touched_.push_back(std::move(conn));
}

void EndpointCore::add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnCore>& conn) {
  // Assignment replaces any connection already mapped to the same CID.
  by_cid_[CidKey(cid)] = conn;
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) { by_cid_.erase(CidKey(cid)); }

void EndpointCore::forget(const ConnCore* conn) {
  // Removes every entry that points at this connection, whichever CIDs it still had.
  std::erase_if(by_cid_, [conn](const auto& kv) { return kv.second.get() == conn; });
}

void EndpointCore::announce(std::shared_ptr<ConnCore> conn) {
  accepted_.push_back(std::move(conn));
  // The notify wakes a waiting accept, which re-checks the queue.
  accept_signal_.notify();
}

SendOutcome EndpointCore::send(const ngtcp2_addr& to, std::span<const std::uint8_t> data,
                               std::size_t segment) {
  if (closed_ || !socket_->is_open()) return {data.size(), 0};
  return sender_.send(socket_->native_handle(), reinterpret_cast<const sockaddr*>(to.addr),
                      static_cast<socklen_t>(to.addrlen), data, segment);
}

void EndpointCore::wait_writable(std::shared_ptr<ConnCore> conn) {
  // The wait is on the current socket_, and the handler runs on the strand. Because the error code
  // is ignored, the connection resumes whether the wait completed or was cancelled by a close.
  socket_->async_wait(asio::socket_base::wait_write,
                      asio::bind_executor(strand_, [conn = std::move(conn)](std::error_code) {
                        conn->resume_blocked();
                      }));
}

std::expected<void, std::string> EndpointCore::rebind(asio::ip::udp::socket socket) {
  if (closed_) return std::unexpected("endpoint is closed");
  // Closing the old socket ends its receive loop, and start spawns a new loop on the replacement.
  auto old = socket_;
  socket_ = std::make_shared<asio::ip::udp::socket>(std::move(socket));
  set_local();
  std::error_code ignored;
  old->close(ignored);
  start();
  // Every connection appears once per CID; migrate each once.
  std::vector<std::shared_ptr<ConnCore>> conns;
  for (auto& [cid, conn] : by_cid_) {
    if (std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(conn);
  }
  std::string failures;
  for (auto& conn : conns) {
    if (auto r = conn->migrate(local_); !r) {
      // Failures are joined with "; " and reported together. The new socket stays in place, and
      // connections that did migrate keep using it.
      failures += failures.empty() ? r.error() : "; " + r.error();
    }
  }
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

void EndpointCore::close(std::uint64_t code, std::string_view reason) {
  // Returning early makes a second close, including the one posted by the destructor, do nothing.
  if (closed_) return;
  std::vector<std::shared_ptr<ConnCore>> conns;
  for (auto& [cid, conn] : by_cid_) {
    if (std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(conn);
  }
  // Connections close before closed_ is set and before the socket is shut, so send still lets
  // their close packets out.
  for (auto& conn : conns) conn->close_local(code, reason);
  closed_ = true;
  by_cid_.clear();
  accepted_.clear();
  std::error_code ignored;
  socket_->close(ignored);
  // Wakes a waiting accept, which then sees closed_ and fails with operation_canceled.
  accept_signal_.notify();
}

asio::awaitable<std::expected<std::shared_ptr<ConnCore>, std::error_code>> EndpointCore::accept() {
  auto self = shared_from_this();
  for (;;) {
    while (!accepted_.empty()) {
      auto conn = std::move(accepted_.front());
      accepted_.pop_front();
      // Connections that ended between announce and accept are dropped here rather than handed
      // out.
      if (!conn->terminated()) co_return conn;
    }
    if (closed_) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    // The loop re-checks after waking, because the signal carries no count and may fire with
    // nothing queued.
    co_await accept_signal_.wait();
  }
}

}  // namespace qvx::quic::detail
