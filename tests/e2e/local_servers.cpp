#include "e2e/local_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qvx::testing {
namespace {

// Port 0 lets the kernel choose. Returns -1 when bind or the optional listen with backlog 64
// fails.
int loopback_socket(int type, std::uint16_t port, bool listen_too) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen_too && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the kernel assigned to a socket bound to port 0.
std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Loops because read may return fewer bytes than asked. Returns false on EOF or on an error before
// all n bytes arrive.
bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w, n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Stops at EOF (0) or an error (-1) and keeps whatever was gathered up to then.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// Binds port 0, reads the chosen port, then closes the socket, leaving the port unbound for the
// caller.
std::uint16_t free_port(bool udp) {
  int fd = loopback_socket(udp ? SOCK_DGRAM : SOCK_STREAM, 0, false);
  std::uint16_t p = local_port(fd);
  ::close(fd);
  return p;
}

LocalServer::LocalServer(Kind kind, std::string body, std::size_t respond_bytes)
    : kind_(kind), body_(std::move(body)), respond_bytes_(respond_bytes) {
  listen_fd_ = loopback_socket(SOCK_STREAM, 0, true);
  port_ = local_port(listen_fd_);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 100 ms timeout bounds how long the destructor's join waits after stopping_ is set.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  });
}

LocalServer::~LocalServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void LocalServer::serve(int fd) {
  char buf[65536];
  switch (kind_) {
    case Kind::http: {
      std::string request;
      // Reads only up to the blank line that ends the headers. Whatever the request says, the
      // answer is the same body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        request.append(buf, static_cast<std::size_t>(r));
      }
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nContent-Type: text/plain\r\n\r\n" + body_;
      write_all(fd, answer.data(), answer.size());
      break;
    }
    case Kind::echo:
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0 || !write_all(fd, buf, static_cast<std::size_t>(r))) break;
      }
      ::shutdown(fd, SHUT_WR);
      read_to_end(fd);
      break;
    case Kind::respond: {
      read_to_end(fd);
      std::string data(respond_bytes_, '\0');
      // Fills a known pattern; for example, byte 9 is 279 % 251 = 28.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
      write_all(fd, data.data(), data.size());
      break;
    }
  }
  ::close(fd);
}

SocksResult socks_connect(std::uint16_t socks_port, const std::string& ipv4, std::uint16_t port) {
  SocksResult r;
  r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socks_port);
  if (::connect(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return r;
  // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication).
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char method[2];
  if (!write_all(r.fd, greeting, 3) || !read_exact(r.fd, method, 2)) return r;
  r.method = method[1];
  // CONNECT request: version 5, command 1, reserved 0, address type 1 (IPv4), four address bytes,
  // then the port big-endian. For example, port 8080 (0x1F90) becomes the bytes 0x1F and 0x90.
  unsigned char req[10] = {5, 1, 0, 1};
  ::inet_pton(AF_INET, ipv4.c_str(), req + 4);
  req[8] = static_cast<unsigned char>(port >> 8);
  req[9] = static_cast<unsigned char>(port & 0xFF);
  // An IPv4 reply is 10 bytes with the reply code in byte 1. The fields read before a failure keep
  // their values, the rest stay -1, and the caller closes fd.
  unsigned char reply[10];
  if (!write_all(r.fd, req, sizeof req) || !read_exact(r.fd, reply, sizeof reply)) return r;
  r.rep = reply[1];
  return r;
}

std::string socks_exchange(std::uint16_t socks_port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socks_port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write_all(fd, bytes.data(), bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    answer = read_to_end(fd);
  }
  ::close(fd);
  return answer;
}

}  // namespace qvx::testing
