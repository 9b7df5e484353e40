/*
 * Support for the namespace tests. NetnsTest::SetUp moves the test thread into a fresh network
 * namespace. GatewayPeer then creates a second namespace joined to it by a veth pair and sends
 * default IPv4 and IPv6 routes there, so a peer must be made inside the test. LinkState is shared
 * between the test and the ChannelLink that make_link returns: sends append raw packets to sent,
 * and frames pushed into the state reach receive() as indices through the ready channel. The
 * helpers report problems through gtest expectations, not exceptions, and the UDP packet builder
 * and parser let tests read what the pump sent.
 */
#include "netns_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace qvx::test {

// Returns the process result; if the program cannot start, the error is recorded as a test failure
// and a default-constructed result is returned.
util::ProcessResult run(const std::vector<std::string>& argv) {
  auto r = util::run_process(argv);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  return *r;
}

// Like run, but it also expects exit status 0 and reports the joined command and its stderr.
// Stdout is returned even on failure.
std::string must(const std::vector<std::string>& argv) {
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << r.err;
  return r.out;
}

void NetnsTest::SetUp() {
  // Single-threaded here: the calling thread, and every thread and child it starts later, lives
  // in the new namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  must({"ip", "link", "set", "lo", "up"});
}

GatewayPeer::GatewayPeer() {
  // The pid and counter keep names unique within a run and across runs; netns_main deletes
  // leftovers whose pid no longer exists.
  static std::atomic<int> counter{0};
  name_ = fmt::format("qvxgw-{}-{}", ::getpid(), counter++);
  must({"ip", "netns", "add", name_});
  // veth1 is created directly inside the peer namespace, while veth0 stays in the test's
  // namespace.
  must({"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", name_});
  must({"ip", "addr", "add", "10.99.0.2/24", "dev", "veth0"});
  must({"ip", "-6", "addr", "add", "2001:db8:99::2/64", "dev", "veth0", "nodad"});
  must({"ip", "link", "set", "veth0", "up"});
  must({"ip", "-n", name_, "link", "set", "lo", "up"});
  must({"ip", "-n", name_, "addr", "add", "10.99.0.1/24", "dev", "veth1"});
  must({"ip", "-n", name_, "-6", "addr", "add", "2001:db8:99::1/64", "dev", "veth1", "nodad"});
  // The hub addresses sit on the peer's loopback, so they are reachable only through the default
  // routes added below.
  must({"ip", "-n", name_, "addr", "add", "198.51.100.4/32", "dev", "lo"});
  must({"ip", "-n", name_, "-6", "addr", "add", "2001:db8:5::4/128", "dev", "lo"});
  must({"ip", "-n", name_, "link", "set", "veth1", "up"});
  must({"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "veth0"});
  must({"ip", "-6", "route", "add", "default", "via", "2001:db8:99::1", "dev", "veth0"});
}

// Deleting the namespace also destroys veth1 and, with it, its pair veth0.
GatewayPeer::~GatewayPeer() {
  for (int fd : sockets_) ::close(fd);
  must({"ip", "netns", "del", name_});
}

int GatewayPeer::udp_socket(const std::string& addr, std::uint16_t port) {
  // Uses thread-self because setns changes only the calling thread's namespace.
  int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int peer = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(self, 0);
  EXPECT_GE(peer, 0);
  // A socket keeps the namespace it was made in; step over, make it, step back.
  EXPECT_EQ(::setns(peer, CLONE_NEWNET), 0);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  EXPECT_EQ(::setns(self, CLONE_NEWNET), 0);
  ::close(self), ::close(peer);
  sockets_.push_back(fd);
  return fd;
}

// Each program gets a script that appends "program args" to dir_/log and then execs the binary
// found on the current PATH. The wrapper directory is prepended to PATH, so child processes reach
// the wrappers first.
LoggedTools::LoggedTools(std::vector<std::string> programs) {
  static std::atomic<int> counter{0};
  dir_ = fmt::format("/tmp/qvx-tools-{}-{}", ::getpid(), counter++);
  std::filesystem::create_directories(dir_);
  for (const auto& p : programs) {
    auto real = must({"sh", "-c", "command -v " + p});
    // Strips the trailing newline from the output of command -v.
    real.erase(real.find_last_not_of('\n') + 1);
    real_.emplace_back(p, real);
    const auto script = dir_ + "/" + p;
    std::ofstream(script) << "#!/bin/sh\necho \"" << p << " $*\" >> " << dir_ << "/log\nexec " << real
                          << " \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

LoggedTools::~LoggedTools() {
  ::setenv("PATH", old_path_.c_str(), 1);
  std::filesystem::remove_all(dir_);
}

// Falls back to the bare name for programs that were not wrapped.
std::string LoggedTools::real(const std::string& program) const {
  for (const auto& [p, r] : real_)
    if (p == program) return r;
  return program;
}

// Rereads the log on each call; with no log yet, the result is empty.
std::vector<std::string> LoggedTools::calls() const {
  std::ifstream in(dir_ + "/log");
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Returns 0 or the sendto errno, e.g. EPERM when the kill switch drops the datagram.
int send_udp(const std::string& addr, std::uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  int err = 0;
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    err = errno;
  ::close(fd);
  return err;
}

// Waits up to timeout for one datagram, and a timeout of 0 polls once without blocking. recv
// truncates anything over 2048 bytes.
std::optional<std::string> receive_udp(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Flushes stdio first so earlier buffered output reaches the real streams. It then points fds 1
// and 2 at anonymous memory files and keeps duplicates of the originals.
CaptureOutput::CaptureOutput() {
  std::fflush(stdout), std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    mem_[i] = ::memfd_create("capture", MFD_CLOEXEC);
    saved_[i] = ::dup(i + 1);
    ::dup2(mem_[i], i + 1);
  }
}

CaptureOutput::~CaptureOutput() {
  stop();
  // When the test has failed, the captured output is replayed to the restored stderr.
  if (::testing::Test::HasFailure())
    std::fprintf(stderr, "--- captured stdout ---\n%s--- captured stderr ---\n%s---\n", out().c_str(),
                 err().c_str());
  for (int fd : mem_) ::close(fd);
}

// Restores each fd only once, because saved_ becomes -1, so the destructor's call after an
// explicit stop changes nothing.
void CaptureOutput::stop() {
  std::fflush(stdout), std::fflush(stderr);
  for (int i = 0; i < 2; ++i)
    if (saved_[i] >= 0) ::dup2(saved_[i], i + 1), ::close(saved_[i]), saved_[i] = -1;
}

// pread from offset 0 reads everything written, whatever file position the writes left behind.
static std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  off_t off = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) s.append(buf, static_cast<std::size_t>(n));
  return s;
}
std::string CaptureOutput::out() const { return read_all(mem_[0]); }
std::string CaptureOutput::err() const { return read_all(mem_[1]); }

namespace {

// Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with zero,
// carries are folded back and the result is inverted. E.g. a sum of 0x1FFFE folds to 0xFFFF and
// gives 0.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Big-endian (network order) store and load helpers.
void put16(std::uint8_t* p, std::uint16_t v) { p[0] = v >> 8, p[1] = v & 0xFF; }
void put32(std::uint8_t* p, std::uint32_t v) { put16(p, v >> 16), put16(p + 2, v & 0xFFFF); }
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return (std::uint32_t{get16(p)} << 16) | get16(p + 2); }

}  // namespace

// Builds a 20-byte IPv4 header without options, followed by an 8-byte UDP header. The header
// checksum is computed last, while its field is still zero. E.g. a 7-byte payload gives a total
// length of 35 and a UDP length of 15.
std::vector<std::uint8_t> make_udp4(const Udp4& u) {
  std::vector<std::uint8_t> p(28 + u.payload.size());
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;  // TTL
  p[9] = 17;  // UDP
  put32(&p[12], u.src.to_uint());
  put32(&p[16], u.dst.to_uint());
  put16(&p[10], checksum(p.data(), 20));
  put16(&p[20], u.sport);
  put16(&p[22], u.dport);
  put16(&p[24], static_cast<std::uint16_t>(8 + u.payload.size()));
  // UDP checksum 0: none, allowed for IPv4.
  std::memcpy(&p[28], u.payload.data(), u.payload.size());
  return p;
}

std::optional<Udp4> parse_udp4(std::span<const std::uint8_t> p) {
  // Rejects input that is shorter than 28 bytes, not IPv4 or not UDP. The header length comes from
  // the IHL field, and the payload runs to the end of the buffer; length fields and checksums are
  // not read.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
  std::size_t ihl = (p[0] & 0x0F) * 4u;
  if (p.size() < ihl + 8) return std::nullopt;
  Udp4 u;
  u.src = asio::ip::address_v4(get32(&p[12]));
  u.dst = asio::ip::address_v4(get32(&p[16]));
  u.sport = get16(&p[ihl]);
  u.dport = get16(&p[ihl + 2]);
  u.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(ihl + 8), p.end());
  return u;
}

// Returns only the sent packets that parse as IPv4 UDP, in send order.
std::vector<Udp4> LinkState::sent_udp() const {
  std::vector<Udp4> out;
  for (const auto& p : sent)
    if (auto u = parse_udp4(p)) out.push_back(*u);
  return out;
}

namespace {

class ChannelLink : public client::PacketLink {
 public:
  explicit ChannelLink(std::shared_ptr<LinkState> s) : s_(std::move(s)) {}
  // With fail_send set, every send fails and nothing is recorded.
  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> packet) override {
    if (s_->fail_send) co_return std::unexpected("relay frame body: broken pipe");
    s_->sent.emplace_back(packet.begin(), packet.end());
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, std::string>> receive() override {
    // The channel carries an index into frames; a channel error becomes its message.
    auto [ec, index] = co_await s_->ready.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    auto& frame = s_->frames[index];
    // A frame slot holds an error, an empty optional meaning end of stream, or packet bytes.
    if (!frame) co_return std::unexpected(frame.error());
    if (!*frame) co_return std::nullopt;
    // The bytes are moved into current_, so the returned span stays valid until the next receive
    // on this link.
    current_ = std::move(**frame);
    co_return std::span<const std::uint8_t>(current_);
  }

 private:
  std::shared_ptr<LinkState> s_;
  std::vector<std::uint8_t> current_;
};

}  // namespace

std::unique_ptr<client::PacketLink> make_link(std::shared_ptr<LinkState> state) {
  // opened counts the links made from this state.
  ++state->opened;
  return std::make_unique<ChannelLink>(std::move(state));
}

// Checks pred every 5 ms on a timer from the current executor, so other coroutines on the same
// io_context run in between. It returns false once limit has passed with pred still false.
asio::awaitable<bool> wait_until(std::function<bool()> pred, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace qvx::test
