// The namespace suite runs only as root with /dev/net/tun, ip and nft; otherwise it says why and
// reports itself skipped (exit status 77). The whole process moves into a namespace of its own
// before any test runs, and every test moves on into a fresh one.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <cstring>

#include "client/tun/signal_watch.hpp"
#include "util/process.hpp"

namespace {

// Peer namespaces are named qvxgw-{pid}-{n} and deleted by their tests; one left behind by a
// run that crashed is deleted here once its process is gone.
void delete_stale_peers() {
  auto list = qvx::util::run_process({"ip", "netns", "list"});
  if (!list || list->status != 0) return;
  std::istringstream in(list->out);
  for (std::string line; std::getline(in, line);) {
    auto name = line.substr(0, line.find(' '));
    if (!name.starts_with("qvxgw-")) continue;
    int pid = std::atoi(name.c_str() + 6);
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) (void)qvx::util::run_process({"ip", "netns", "del", name});
  }
}

int skip(const char* why) {
  std::printf("tun suite skipped: %s\n", why);
  return 77;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) return skip("needs root (network namespaces, TUN devices, nftables)");
  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return skip("/dev/net/tun cannot be opened");
  ::close(tun);
  for (const char* tool : {"ip", "nft"}) {
    auto r = qvx::util::run_process({tool, "-V"});
    if (!r || r->status != 0) return skip(tool[0] == 'i' ? "the ip program (iproute2) is missing" : "the nft program (nftables) is missing");
  }
  delete_stale_peers();
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("tun suite skipped: cannot create a network namespace: %s\n", std::strerror(errno));
    return 77;
  }
  // A stray stop signal must not end the test run before a session first watches it.
  qvx::client::keep_stop_signals_consumed();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
