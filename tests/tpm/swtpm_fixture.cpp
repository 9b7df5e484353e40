/*
 * Runs a TPM 2.0 simulator (swtpm) for the TPM tests. start() prepares fresh state with
 * swtpm_setup inside a TempDir. It then picks a random pair of free loopback ports, spawns swtpm,
 * and polls until both ports accept connections, trying up to 20 port pairs. The returned Swtpm
 * owns the directory and the child pid: a move hands both over, and the destructor stops and reaps
 * the child. tool() points tpm2-tools at the command port, and inventory() gathers capability
 * listings that tests compare before and after a probe.
 */
#include "swtpm_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "util/process.hpp"

namespace qvx::testing {
namespace {

// Walks PATH one colon-separated entry at a time, using "/usr/bin:/bin" when PATH is unset. An
// empty entry, as in "a::b", gives dir "" and so checks the tool relative to the current
// directory.
bool in_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / tool).c_str(), X_OK) == 0) return true;
    // The last entry has no colon after it, so the loop stops once it has been checked.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Binding to the port on loopback shows whether it is free right now. The socket closes straight
// away, so another process can still take the port before swtpm does, and start() retries in that
// case.
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A connect succeeds only once swtpm is listening, which makes this the readiness test.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The parent gets the child's pid back. The child sends both stdout and stderr to log, then execvp
// searches PATH. If exec fails, the child exits with 127.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

std::string missing_tpm_tools() {
  for (const char* t : {"swtpm", "swtpm_setup", "tpm2_createek", "tpm2_readpublic",
                        "tpm2_nvdefine", "tpm2_nvwrite", "tpm2_getcap", "tpm2_evictcontrol"}) {
    // Reports only the first tool missing in list order, together with the packages that provide
    // these tools.
    if (!in_path(t)) return std::string(t) + " is not installed (packages swtpm, swtpm-tools, tpm2-tools)";
  }
  return {};
}

std::expected<Swtpm, std::string> Swtpm::start(const std::string& pcr_banks) {
  Swtpm s;
  s.dir_ = std::make_unique<TempDir>();
  auto state = s.dir_->path() / "state";
  std::filesystem::create_directory(state);
  auto setup = util::run_process({"swtpm_setup", "--tpm2", "--tpmstate", state.string(),
                                  "--pcr-banks", pcr_banks, "--overwrite"});
  if (!setup) return std::unexpected(setup.error());
  if (setup->status != 0) return std::unexpected("swtpm_setup failed: " + setup->out + setup->err);

  // The seed mixes the pid with the clock, so test programs running side by side are likely to
  // pick different ports.
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The upper bound 59998 keeps the control port (port + 1) at 59999 or below.
    int port = std::uniform_int_distribution<int>(20000, 59998)(rng);
    if (!port_free(port) || !port_free(port + 1)) continue;
    // The swtpm transport speaks commands on `port` and the control channel on `port + 1`.
    s.pid_ = spawn({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state.string(), "--server",
                    "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1", "--ctrl",
                    "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1", "--flags",
                    "not-need-init,startup-clear"},
                   s.dir_->path() / "swtpm.log");
    s.port_ = port;
    for (int i = 0; i < 100; ++i) {  // up to 5 s
      int status = 0;
      // swtpm exited early, typically because a port was taken between the check and its bind.
      // Reaping it here and resetting pid_ stops the kill below from targeting a dead pid.
      if (::waitpid(s.pid_, &status, WNOHANG) == s.pid_) {
        s.pid_ = -1;
        break;  // lost the port race: try another
      }
      // Both ports must accept: the command port for tpm2-tools and the control port.
      if (accepts(port) && accepts(port + 1)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // swtpm is still running but never accepted within 5 s. It is killed and reaped before the
    // next port pair is tried, so no zombie or stray server is left.
    if (s.pid_ > 0) {
      ::kill(s.pid_, SIGKILL);
      ::waitpid(s.pid_, nullptr, 0);
      s.pid_ = -1;
    }
  }
  return std::unexpected("swtpm did not start on a free loopback port");
}

// The moved-from object gets pid -1, so its destructor leaves the server alone. dir_ moves with
// it, and the state directory lives as long as the new owner.
Swtpm::Swtpm(Swtpm&& o) noexcept : dir_(std::move(o.dir_)), pid_(o.pid_), port_(o.port_) {
  o.pid_ = -1;
}

// The child is terminated and reaped here. dir_ is destroyed after this body, so the state
// directory is removed only once swtpm is gone.
Swtpm::~Swtpm() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The TCTI names only the command port. tpm2-tools never uses the control port.
std::string Swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

std::expected<std::string, std::string> Swtpm::tool(std::vector<std::string> argv) const {
  argv.insert(argv.begin() + 1, {"-T", tcti()});
  auto r = util::run_process(argv);
  if (!r) return std::unexpected(r.error());
  if (r->status != 0) return std::unexpected(argv[0] + " failed: " + r->err);
  return r->out;
}

std::string Swtpm::inventory() const {
  std::string out;
  for (const char* what : {"handles-persistent", "handles-nv-index", "handles-transient",
                           "handles-loaded-session", "handles-saved-session"}) {
    auto r = tool({"tpm2_getcap", what});
    // A failed listing is written into the text instead of ending the call. A before/after
    // comparison then still shows any difference.
    out += std::string(what) + ":\n" + (r ? *r : "error: " + r.error());
  }
  return out;
}

}  // namespace qvx::testing
