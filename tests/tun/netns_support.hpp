#pragma once
// Support for the tests that run inside network namespaces of their own: the namespace fixture,
// a peer namespace joined by a veth pair, output capture, hand-made IPv4/UDP packets and an
// in-memory relay link.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/tun/packet_link.hpp"
#include "util/process.hpp"

namespace qvx::test {

// Runs a command and returns its standard output; a failing command is a test failure.
std::string must(const std::vector<std::string>& argv);
// Runs a command and returns its whole result (status, output).
util::ProcessResult run(const std::vector<std::string>& argv);

// Every test starts in a fresh, empty network namespace with only loopback up, so nothing it
// does can reach the host's routes, interfaces or ruleset.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// A second namespace joined to ours by a veth pair: ours is veth0 10.99.0.2/24 (and
// 2001:db8:99::2/64) with default routes via the peer's 10.99.0.1 (2001:db8:99::1). The peer
// also owns 198.51.100.4 and 2001:db8:5::4, the hub addresses of the tests, so the hub is
// reached through a gateway. Deleted when dropped.
class GatewayPeer {
 public:
  GatewayPeer();
  ~GatewayPeer();
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;

  // A UDP socket bound inside the peer namespace.
  int udp_socket(const std::string& addr, std::uint16_t port);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<int> sockets_;
};

// While alive, PATH leads first to wrappers of the named programs that log each call as one
// line ("{program} {args}") and then run the real program.
class LoggedTools {
 public:
  explicit LoggedTools(std::vector<std::string> programs);
  ~LoggedTools();
  LoggedTools(const LoggedTools&) = delete;
  LoggedTools& operator=(const LoggedTools&) = delete;
  // The real program, for the test's own look at the system (not logged).
  std::string real(const std::string& program) const;
  std::vector<std::string> calls() const;

 private:
  std::string dir_, old_path_;
  std::vector<std::pair<std::string, std::string>> real_;
};

// Sends one UDP datagram from our namespace; returns 0 or the errno of sendto.
int send_udp(const std::string& addr, std::uint16_t port, const std::string& payload);
// Receives one datagram within `timeout`, or nullopt.
std::optional<std::string> receive_udp(int fd, std::chrono::milliseconds timeout);

// Redirects standard output and error into memory while alive; text() reads what was written.
// When the test has failed, the captured text is replayed on the real stderr at the end.
class CaptureOutput {
 public:
  CaptureOutput();
  ~CaptureOutput();
  std::string out() const;
  std::string err() const;
  void stop();

 private:
  int saved_[2] = {-1, -1};
  int mem_[2] = {-1, -1};
};

struct Udp4 {
  asio::ip::address_v4 src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::string payload;
};
std::vector<std::uint8_t> make_udp4(const Udp4& u);
std::optional<Udp4> parse_udp4(std::span<const std::uint8_t> packet);

// The relay stream stand-in: what the pump sends is collected in `sent`; what the test pushes
// is what the pump receives.
struct LinkState {
  using Frame = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;
  explicit LinkState(const asio::any_io_executor& ex) : ready(ex, 4096) {}
  void push(Frame f) {
    frames.push_back(std::move(f));
    (void)ready.try_send(std::error_code{}, frames.size() - 1);
  }
  void push_packet(std::vector<std::uint8_t> p) { push(Frame(std::move(p))); }
  void push_text(std::string_view s) { push_packet({s.begin(), s.end()}); }
  void push_end() { push(Frame(std::nullopt)); }
  void push_error(std::string e) { push(Frame(std::unexpected(std::move(e)))); }
  // The UDP datagrams among the sent packets (the kernel also sends its own IPv6 chatter).
  std::vector<Udp4> sent_udp() const;

  std::vector<Frame> frames;  // what the test pushed, in order
  asio::experimental::channel<void(std::error_code, std::size_t)> ready;  // index of each new frame
  std::vector<std::vector<std::uint8_t>> sent;
  bool fail_send = false;
  int opened = 0;
};

std::unique_ptr<client::PacketLink> make_link(std::shared_ptr<LinkState> state);

// Polls `pred` every 5 ms for at most `limit`.
asio::awaitable<bool> wait_until(std::function<bool()> pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qvx::test
