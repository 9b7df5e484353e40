#pragma once
// Servers the enroll tests talk to, all on loopback: the real lab hub as a child process, and a
// small HTTP(S) server of the suite's own for answers the lab hub never gives.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/process.hpp"

namespace qvx::testing {

inline const std::string kLabHub = QVX_BINARY_DIR "/quorvex-labhub";

// `quorvex-labhub serve` on a free loopback port, stopped with SIGTERM when this goes away.
class LabHubServer {
 public:
  explicit LabHubServer(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // Port 0 for the relay too: enrollment never uses it, and a fixed port may be taken.
    std::vector<std::string> args = {kLabHub, "serve", "--dir", dir.string(), "--api", "127.0.0.1:0", "--relay", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kLabHub.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The first stdout line names the dashboard URL; wait for it at most ten seconds.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const std::string tag = "[labhub] dashboard ";
    if (line.rfind(tag, 0) == 0) url_ = line.substr(tag.size(), line.find('\n') - tag.size());
  }
  ~LabHubServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  LabHubServer(const LabHubServer&) = delete;
  LabHubServer& operator=(const LabHubServer&) = delete;

  const std::string& url() const { return url_; }  // empty when it did not start

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// What the suite's own server saw and what it answers.
struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location{};  // set for a redirect
};

class CannedServer {
 public:
  // HTTPS when cert and key paths are given, else plain HTTP.
  CannedServer(const std::string& cert = {}, const std::string& key = {}) {
    if (cert.empty()) server_ = std::make_unique<httplib::Server>();
    else server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      bodies_.push_back(req.body);
      res.status = reply_.status;
      if (!reply_.location.empty()) res.set_header("Location", reply_.location);
      res.set_content(reply_.body, reply_.content_type.c_str());
    };
    server_->Post(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    scheme_ = cert.empty() ? "http" : "https";
  }
  ~CannedServer() {
    server_->stop();
    thread_.join();
  }

  void reply(CannedReply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_;
  std::mutex mu_;
  CannedReply reply_;
  std::vector<std::string> paths_;
  std::vector<std::string> bodies_;
};

// A loopback port nothing listens on: bound, read, released.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace qvx::testing
