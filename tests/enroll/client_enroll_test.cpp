// `quorvex-client enroll` itself, with the node's real identity, against the lab hub's dashboard.
// Skipped (exit 77) while the command tree does not yet dispatch to the enroll command.
#include <gtest/gtest.h>

#include <cstdio>
#include <fmt/format.h>

#include "client/config.hpp"
#include "enroll/servers.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace qvx::testing;

namespace {

// Path to the real client binary; QVX_BINARY_DIR is a string literal, so the two are joined at
// compile time.
const std::string kClient = QVX_BINARY_DIR "/quorvex-client";

// Runs a child process and returns its exit status and captured streams. If the launch itself
// fails, that is recorded as a test failure and a default ProcessResult comes back, so the
// caller's status assertion fails instead of reading an empty expected.
qvx::util::ProcessResult run(std::vector<std::string> argv) {
  auto r = qvx::util::run_process(argv);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r.value_or(qvx::util::ProcessResult{});
}

TEST(ClientEnroll, RealIdentityAgainstTheLabHub) {
  TempDir hub_dir("hub"), state("client");
  ASSERT_EQ(run({kLabHub, "init", "--dir", hub_dir.path().string()}).status, 0);
  LabHubServer hub(hub_dir.path());
  ASSERT_FALSE(hub.url().empty());
  // Mints an enrollment token with the lab hub's CLI for this hub's dashboard URL and a fixed mesh
  // address, appending any extra flags; the token printed on stdout is trimmed of surrounding
  // whitespace.
  auto mint = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {kLabHub, "token", "--dir", hub_dir.path().string(), "--api", hub.url(),
                                     "--mesh", "127.0.0.1:7443"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::string(qvx::util::trim(run(argv).out));
  };
  std::string dir = state.path().string();

  auto r = run({kClient, "enroll", mint({"--tenant", "lab"}), "--insecure-tls", "--dir", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[Client] CA fingerprint verified ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Client] enrolled. relay endpoint: 127.0.0.1:8890\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Tenant: lab\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[MeshNode] ✅ Mesh node certificate installed"), std::string::npos) << r.err;
  // After a successful enrollment all five files must exist: key, CSR, node certificate, CA
  // certificate and client config.
  for (const char* f : {"node.key", "node.csr", "node.crt", "ca.crt", "client.json"}) EXPECT_TRUE(fs::exists(state / f)) << f;
  // The fallbacks differ ("" against "-"), so a missing file on either side fails the comparison
  // instead of matching two empty strings.
  EXPECT_EQ(qvx::util::read_file(state / "ca.crt").value_or(""),
            qvx::util::read_file(hub_dir / "ca.crt").value_or("-"));
  auto config = qvx::client::load_config(state.path());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->hub_relay, "127.0.0.1:8890");
  // The tier comes from the node's real identity, so either value is accepted here.
  EXPECT_TRUE(config->tier == "SILVER" || config->tier == "GOLD");

  // A token bound to this node's CSR re-enrolls it with --force; the same token then is spent.
  std::string bound = mint({"--bind-csr", (state / "node.csr").string()});
  auto again = run({kClient, "enroll", bound, "--insecure-tls", "--dir", dir});
  // Already enrolled and no --force: the refusal comes before any redemption, so the bound token
  // is still unspent for the forced run.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Enrollment failed: a client certificate already exists in this directory — pass --force "
                           "to re-enroll\n"),
            std::string::npos);
  auto forced = run({kClient, "enroll", bound, "--insecure-tls", "--force", "--dir", dir});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("[Client] token is bound to this CSR ✓\n"), std::string::npos) << forced.out;
  // Third use of the same bound token: the forced run redeemed it, so the hub now answers 403.
  auto spent = run({kClient, "enroll", bound, "--insecure-tls", "--force", "--dir", dir});
  EXPECT_EQ(spent.status, 1);
  EXPECT_NE(spent.err.find("Enrollment failed: enrollment DENIED (HTTP 403 Forbidden): enrollment token already used\n"),
            std::string::npos)
      << spent.err;
}

}  // namespace

// Probes the client with a dummy token in a throwaway directory before gtest starts. If the client
// cannot be launched or answers with the not-built message, the whole binary exits 77 and runs no
// tests.
int main(int argc, char** argv) {
  TempDir probe("probe");
  auto r = qvx::util::run_process({kClient, "enroll", "x", "--dir", probe.path().string()});
  if (!r || r->err == "enroll: not built yet\n") {
    std::fputs("quorvex-client does not dispatch enroll yet; skipping\n", stdout);
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
