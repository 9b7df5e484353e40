/*
 * Builds the enrolled lab fixture and launches the lab hub and client binaries as child processes.
 * SetUp initialises a hub directory, writes a client CSR, has the hub sign it into node.crt,
 * copies the hub's ca.crt beside it, then picks a free UDP port for the relay and a free TCP port
 * for SOCKS5. start_hub and start_client read these directories and ports, so SetUp must have run
 * first. The hubs and clients counters give each child its own name.
 */
#include "e2e/lab.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "e2e/local_servers.hpp"

using namespace std::chrono_literals;

namespace qvx::testing {

void LabTest::SetUp() {
  hub_dir = dir / "hub";
  client_dir = dir / "client";
  ASSERT_EQ(run({kLabHub, "init", "--dir", hub_dir}).status, 0);
  ASSERT_EQ(run({kClient, "csr", "--dir", client_dir}).status, 0);
  // Signs the node.csr that the csr step just wrote, so these two commands must run in this order.
  ASSERT_EQ(run({kLabHub, "sign", "--dir", hub_dir, "--csr", client_dir + "/node.csr", "--out",
                 client_dir + "/node.crt"}).status, 0);
  // Places the hub's CA certificate next to the signed node.crt in the client directory.
  std::filesystem::copy_file(hub_dir + "/ca.crt", client_dir + "/ca.crt");
  // The relay port comes from a UDP probe and the SOCKS5 port from a TCP probe.
  relay_port = free_port(true);
  socks_port = free_port(false);
}

util::ProcessResult LabTest::run(const std::vector<std::string>& argv) {
  auto r = util::run_process(argv);
  EXPECT_TRUE(r) << r.error();
  // When the program cannot be started, the failure is recorded and a default ProcessResult is
  // returned so callers can still read its fields.
  return r.value_or(util::ProcessResult{});
}

std::unique_ptr<Child> LabTest::start_hub(std::vector<std::string> extra) {
  // The API binds port 0 so the hub chooses it. Only the relay address is fixed, because the
  // client is pointed at it.
  std::vector<std::string> argv{kLabHub, "serve", "--dir", hub_dir, "--api", "127.0.0.1:0", "--relay",
                                fmt::format("127.0.0.1:{}", relay_port), "--allow", "127.0.0.0/8"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Names run hub0, hub1 and so on, so several hubs in one test stay distinct.
  auto hub = std::make_unique<Child>(argv, dir.path(), fmt::format("hub{}", hubs++));
  // Returns the child even when the readiness line never appears; the failure is only recorded.
  EXPECT_TRUE(hub->wait_for("[labhub] relay", 10s)) << hub->err();
  return hub;
}

std::unique_ptr<Child> LabTest::start_client(std::vector<std::string> extra) {
  std::vector<std::string> argv{kClient, "run", "--dir", client_dir, "--hub", fmt::format("127.0.0.1:{}", relay_port),
                                "--socks", fmt::format("127.0.0.1:{}", socks_port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto client = std::make_unique<Child>(argv, dir.path(), fmt::format("client{}", clients++));
  EXPECT_TRUE(client->wait_for("[Client] SOCKS5 on", 10s)) << client->err();
  return client;
}

std::string LabTest::status_text() { return run({kClient, "status", "--dir", client_dir}).out; }

util::ProcessResult LabTest::fetch_through_socks(std::uint16_t web_port) {
  return run({"curl", "-sS", "--noproxy", "", "--max-time", "20", "--socks5-hostname",
              fmt::format("127.0.0.1:{}", socks_port), fmt::format("http://localhost:{}/", web_port)});
}

}  // namespace qvx::testing
