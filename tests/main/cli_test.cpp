// The command tree as a user meets it: the real binary, its streams and exit statuses.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

using qvx::testing::TempDir;

namespace {
// QVX_BINARY_DIR is joined to the literal by string-literal concatenation, so it must expand to a
// quoted path.
const std::string kBin = QVX_BINARY_DIR "/quorvex-client";

// Puts the binary in front as argv[0]. If the process cannot start, the test fails with the error
// text and a value-constructed ProcessResult comes back so callers can still read its fields.
qvx::util::ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  auto r = qvx::util::run_process(args);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(qvx::util::ProcessResult{});
}
}  // namespace

TEST(Cli, ExitStatusesAndStreams) {
  TempDir d;
  std::string dir = d.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // empty: stdout must be empty
    std::string err_has;  // empty: stderr must be empty
  };
  const std::string systemd_msg =
      "The service commands are Windows-only. On Linux use the systemd user unit:\n"
      "  packaging/client/quorvex-client.service (systemctl --user enable --now quorvex-client)\n";
  // Status 2 marks input the parser refuses, 1 a command that parsed but cannot proceed, 0
  // success. "--tun SPLIT" is refused while parsing (2, stderr names the value), while "--tun
  // split" parses and then fails with 1 because no --route is given.
  const Case cases[] = {
      {{}, 2, "", "Subcommands:"},
      {{"--version"}, 0, "quorvex-client 1.2.0\n", ""},
      {{"-V"}, 0, "quorvex-client 1.2.0\n", ""},
      {{"--help"}, 0, "QUORVEX kestrane client — attest, enroll, tunnel (SOCKS5/TUN over QUIC+ML-KEM-768)", ""},
      {{"help", "enroll"}, 0, "Enrollment token (inline or path to a file)", ""},
      {{"run", "--version"}, 2, "", "--version"},
      {{"run", "--tun", "SPLIT", "--dir", dir}, 2, "", "SPLIT"},
      {{"run", "--tray-smoke-ms", "abc", "--dir", dir}, 2, "", "abc"},
      {{"run", "--hub", "a:1", "--hub", "b:2", "--dir", dir}, 2, "", "--hub"},
      {{"enroll"}, 2, "", "token"},
      {{"bogus"}, 2, "", "bogus"},
      {{"service"}, 2, "", "uninstall"},
      {{"service", "install", "--dir", "/x"}, 2, "", systemd_msg},
      {{"service", "uninstall"}, 2, "", systemd_msg},
      {{"status", "--json", "--dir", dir + "/none"}, 0, "\"connected\": false", ""},
      {{"run", "--tun", "split", "--dir", dir}, 1, "", "--tun split needs at least one --route <CIDR>\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Label from the first two arguments: {"service", "install", "--dir", "/x"} gives "service
    // install"; one argument keeps a trailing space; none gives "(none)".
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    // An empty expectation demands a wholly empty stream; otherwise only a substring must appear.
    if (c.out_has.empty()) EXPECT_EQ(r.out, "") << what;
    else EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what << ": " << r.out;
    if (c.err_has.empty()) EXPECT_EQ(r.err, "") << what;
    else EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << ": " << r.err;
  }
}

TEST(Cli, HiddenSmokeOptionIsAcceptedButNotListed) {
  TempDir d;
  auto help = run({"run", "--help"});
  EXPECT_EQ(help.out.find("tray-smoke"), std::string::npos);
  auto smoke = run({"run", "--tray", "--tray-smoke-ms", "20", "--dir", d.path().string()});
  // Where the tray is unavailable the run goes past the first notice, then the smoke check fails
  // with 1; stderr is compared whole, so both lines and their order are fixed.
  EXPECT_EQ(smoke.status, 1);
  EXPECT_EQ(smoke.err,
            "Tray unavailable: tray is Windows-only. Continuing without it.\n"
            "Tray smoke failed: tray is Windows-only\n");
}

TEST(Cli, RunReportsAnUnloadableConfig) {
  TempDir d;
  ASSERT_TRUE(qvx::util::write_file(d / "client.json", "{}", 0600));
  auto r = run({"run", "--dir", d.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "invalid config " + (d / "client.json").string() + ": missing field `dir` at line 1 column 2\n");
}

TEST(Cli, StatusReportTable) {
  struct Case { std::string status_json, client_json, want; };
  // A 64-character VID; the report shows its first 16 characters plus an ellipsis, while "short"
  // in the third case is printed whole with the ellipsis still added.
  const std::string vid(64, 'f');
  const Case cases[] = {
      {"", "", "Tunnel: not connected\nStreams: 0 active / 0 total\n"},
      {R"({"connected":true,"hub":"10.0.0.1:8890","vid":")" + vid +
           R"(","tier":"GOLD","active_streams":2,"total_streams":7,"last_error":"boom"})",
       R"({"dir":"x","routing_mode":"full","kill_switch":true})",
       "Tunnel: connected\nHub:    10.0.0.1:8890\nVID:    ffffffffffffffff… (GOLD)\n"
       "Streams: 2 active / 7 total\nRouting: full (), kill-switch\nLast error: boom\n"},
      {R"({"connected":false,"hub":"","vid":"short"})",
       R"({"dir":"x","routing_mode":"split","split_routes":["10.0.0.0/8","192.168.1.0/24"]})",
       "Tunnel: not connected\nVID:    short…\nStreams: 0 active / 0 total\n"
       "Routing: split (10.0.0.0/8,192.168.1.0/24)\n"},
      {"", "{broken", "Tunnel: not connected\nStreams: 0 active / 0 total\n"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps files from leaking between cases; an empty JSON string
    // means that file is not written.
    TempDir d;
    if (!c.status_json.empty()) {
      ASSERT_TRUE(qvx::util::write_file(d / "status.json", c.status_json, 0600));
    }
    if (!c.client_json.empty()) {
      ASSERT_TRUE(qvx::util::write_file(d / "client.json", c.client_json, 0600));
    }
    auto r = run({"status", "--dir", d.path().string()});
    // Missing or unparsable files still give 0 and the default report, as the first and last cases
    // show; the Hub line is left out when the hub is empty.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
  }
}
