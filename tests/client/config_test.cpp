/*
 * Tests client configuration. It covers how the client directory is resolved from the environment,
 * and how client.json is loaded: defaults when the file is absent, exact error texts with
 * positions, and a bad file never rewritten. It also covers how the file is saved, with exact
 * bytes, mode 0600 for new files and kept bits for existing ones, and the check that the SOCKS
 * address is loopback. EnvGuard limits each environment change to one loop iteration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "client/config.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace qvx::client;
using qvx::testing::TempDir;

namespace {
// Records the variable's previous value and then sets it, or unsets it when value is null. The
// destructor restores the previous state exactly, unsetting the variable if it was absent before.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const char* value) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    value ? ::setenv(n, value, 1) : ::unsetenv(n);
  }
  ~EnvGuard() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
};
}  // namespace

// Expected outcomes: the override is trimmed and used as given. A blank override, or one that is
// not valid Unicode, falls back to the dot directory under HOME. A blank or missing HOME gives the
// relative dot directory.
TEST(ClientDir, ResolutionOrder) {
  struct Case { const char* override_dir; const char* home; std::string want; };
  const Case cases[] = {
      {"  /srv/qc  ", "/home/u", "/srv/qc"},
      {"   ", "/home/u", "/home/u/.quorvex"},
      {nullptr, "/home/u", "/home/u/.quorvex"},
      {nullptr, "   ", ".quorvex"},
      {nullptr, nullptr, ".quorvex"},
      {"\xFF", "/h", "/h/.quorvex"},  // not valid Unicode: as if unset
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared in every case, so the runner's own environment cannot
    // affect the result. The guards restore both at the end of each iteration.
    EnvGuard a("QUORVEX_CLIENT_DIR", c.override_dir), b("HOME", c.home);
    EXPECT_EQ(resolve_client_dir(), c.want);
  }
}

TEST(Config, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir d;
  // Only dir differs from a default-constructed ClientConfig, and it comes from the argument.
  auto c = load_config(d.path());
  ASSERT_TRUE(c) << c.error();
  ClientConfig want;
  want.dir = d.path();
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->server_name, "localhost");
  EXPECT_EQ(c->socks_addr, "127.0.0.1:1080");
  EXPECT_FALSE(std::filesystem::exists(d / "client.json"));
}

TEST(Config, LoadTable) {
  struct Case { std::string body; std::string error; };  // empty error: loads
  // Unknown keys are ignored even when repeated, and null is accepted for optional fields.
  // Positions point just past the offending token. For example, in the duplicate-dir case the
  // second "dir" value "y" occupies columns 18 to 20, so the error reports column 20.
  const Case cases[] = {
      {R"({"dir":"/elsewhere"})", ""},
      {R"(  {"dir":"x","unknown":{"deep":[1]},"unknown":2}  )", ""},
      {R"({"dir":"x","tier":null,"hub_cert_fp":null})", ""},
      {"{}", "missing field `dir` at line 1 column 2"},
      {R"({"dir":"x","routing_mode":"Full"})", "unknown variant `Full`, expected one of `off`, `split`, `full` at line 1 column 32"},
      {R"({"dir":"x","dir":"y"})", "duplicate field `dir` at line 1 column 20"},
      {R"({"dir":"x","kill_switch":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
      {R"({"dir":"x","split_routes":"10.0.0.0/8"})", "invalid type: string \"10.0.0.0/8\", expected a sequence at line 1 column 38"},
      {R"({"dir":"x"} {})", "trailing characters at line 1 column 13"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so no earlier file leaks into the next one.
    TempDir d;
    ASSERT_TRUE(qvx::util::write_file(d / "client.json", c.body, 0600));
    auto loaded = load_config(d.path());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.body << ": " << loaded.error();
      EXPECT_EQ(loaded->dir, d.path()) << "the stored dir is ignored";
    } else {
      ASSERT_FALSE(loaded) << c.body;
      // Every load error is prefixed with the phrase and full path of the file.
      EXPECT_EQ(loaded.error(), "invalid config " + (d / "client.json").string() + ": " + c.error);
      EXPECT_EQ(*qvx::util::read_file(d / "client.json"), c.body) << "a bad file is never replaced";
    }
  }
}

TEST(Config, SaveWritesExactBytesAndModesAndReadsBack) {
  TempDir d;
  ClientConfig c;
  // The state subdirectory does not exist yet, so a successful save must create it.
  c.dir = d / "state";
  c.hub_relay = "10.0.0.1:8890";
  c.tier = "GOLD";
  c.routing_mode = RoutingMode::split;
  c.split_routes = {"10.0.0.0/8"};
  c.kill_switch = true;
  ASSERT_TRUE(save_config(c));
  auto file = c.dir / "client.json";
  // Fields are written in a fixed order with two-space indentation and no trailing newline. Unset
  // optionals appear as null.
  EXPECT_EQ(*qvx::util::read_file(file),
            "{\n  \"dir\": \"" + c.dir.string() +
                "\",\n  \"hub_relay\": \"10.0.0.1:8890\",\n  \"server_name\": \"localhost\",\n"
                "  \"socks_addr\": \"127.0.0.1:1080\",\n  \"tier\": \"GOLD\",\n  \"hub_cert_fp\": null,\n"
                "  \"routing_mode\": \"split\",\n  \"split_routes\": [\n    \"10.0.0.0/8\"\n  ],\n"
                "  \"kill_switch\": true\n}");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*load_config(c.dir), c);

  ::chmod(file.c_str(), 0644);  // an existing file keeps its bits
  c.split_routes.clear();
  ASSERT_TRUE(save_config(c));
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An emptied list is written inline as an empty array.
  EXPECT_NE(qvx::util::read_file(file)->find("\"split_routes\": []"), std::string::npos);
}

TEST(Config, SaveRefusesNonUtf8Directory) {
  TempDir d;
  ClientConfig c;
  // The 0xFF byte makes the directory path invalid UTF-8, so save_config must fail with the
  // message below.
  c.dir = d / "bad\xFF";
  auto r = save_config(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

// Only numeric socket addresses are accepted. A host name fails at IPv4 parsing, and a missing
// port or a port above 65535 fails as socket address syntax. Wildcard addresses parse but are
// refused as not loopback.
TEST(Config, SocksAddressCheck) {
  struct Case { const char* addr; std::string result; };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"127.1.2.3:9050", "127.1.2.3:9050"},
      {"[::1]:1080", "[::1]:1080"},
      {"0.0.0.0:1080", "socks_addr 0.0.0.0:1080 is not loopback — the client only serves 127.0.0.0/8 or ::1 (use a TUN for LAN sharing, Phase 3)"},
      {"[::]:1080", "socks_addr [::]:1080 is not loopback — the client only serves 127.0.0.0/8 or ::1 (use a TUN for LAN sharing, Phase 3)"},
      {"localhost:1080", "invalid socks_addr 'localhost:1080': invalid IPv4 address syntax"},
      {"127.0.0.1", "invalid socks_addr '127.0.0.1': invalid socket address syntax"},
      {"127.0.0.1:70000", "invalid socks_addr '127.0.0.1:70000': invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    ClientConfig config;
    config.socks_addr = c.addr;
    auto r = check_socks_addr(config);
    // One comparison covers both outcomes. On success the parsed address is formatted back, with
    // IPv6 in brackets.
    EXPECT_EQ(r ? socket_addr_text(*r) : r.error(), c.result) << c.addr;
  }
}
