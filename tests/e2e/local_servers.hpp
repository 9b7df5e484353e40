#pragma once
// Loopback TCP destinations for the tunnel tests, each on a thread of its own, and a minimal
// blocking SOCKS5 client.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qvx::testing {

// Accepts connections on 127.0.0.1 (any free port) and serves each on a detached thread.
class LocalServer {
 public:
  enum class Kind {
    http,     // one HTTP/1.0 answer with `body`, then close
    echo,     // every byte back; the client's end of data ends ours
    respond,  // read to the client's end of data, then send `respond_bytes` and close
  };
  LocalServer(Kind kind, std::string body = {}, std::size_t respond_bytes = 0);
  ~LocalServer();
  std::uint16_t port() const { return port_; }

 private:
  void serve(int fd);
  Kind kind_;
  std::string body_;
  std::size_t respond_bytes_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A free loopback port for TCP or UDP (bound and released).
std::uint16_t free_port(bool udp);

// Connects to the SOCKS5 listener and asks for 127.0.0.1:port or host:port. Returns the socket
// (or -1) and the reply code (or -1 when the handshake broke off).
struct SocksResult {
  int fd = -1;
  int rep = -1;
  int method = -1;
};
SocksResult socks_connect(std::uint16_t socks_port, const std::string& ipv4, std::uint16_t port);

// Sends `bytes` to the SOCKS5 listener, ends the sending side, and returns every byte the
// listener answers until it closes.
std::string socks_exchange(std::uint16_t socks_port, const std::string& bytes);

bool write_all(int fd, const void* data, std::size_t n);
// Reads until the peer ends; returns what arrived.
std::string read_to_end(int fd);

}  // namespace qvx::testing
