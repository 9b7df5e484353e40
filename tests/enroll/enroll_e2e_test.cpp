// The enroll command end to end: the driver process against the lab hub's dashboard and against
// a loopback server of the suite's own for the answers the lab hub never gives.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/config.hpp"
#include "client/enroll/base64url.hpp"
#include "client/enroll/http_post.hpp"
#include "enroll/servers.hpp"
#include "enroll/test_identity.hpp"
#include "enroll/token_text.hpp"
#include "labhub/pki.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace qvx::testing;
using qvx::util::ProcessResult;

namespace {

// The driver process built from enroll_driver.cpp: the enroll command bound to the test identity
// layer.
const std::string kDriver = QVX_BINARY_DIR "/tests/enroll/qvx-enroll-driver";
// The first 16 characters of the test VID, the prefix the command prints in its identity and
// summary lines.
const std::string kVid16 = std::string(kTestVid).substr(0, 16);
// The exact text the test identity's key check returns when a hub certificate carries another
// public key.
const std::string kAnotherKeyText =
    "hub returned a node certificate whose public key does not match the local private key — refusing to install";

ProcessResult run(std::vector<std::string> argv) {
  auto r = qvx::util::run_process(argv);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r.value_or(ProcessResult{});
}

// The command's one failure line: the rest of standard error from "Enrollment failed: " on,
// after whatever the identity layer printed before it.
std::string failure(const ProcessResult& r) {
  // Finds the failure line. If there is none, the whole of stderr is returned so the assertion
  // shows what was printed instead.
  auto at = r.err.find("Enrollment failed: ");
  if (at == std::string::npos) return r.err;
  // A second "Enrollment failed: " after the first would mean the command reported failure twice.
  EXPECT_EQ(r.err.find("Enrollment failed: ", at + 1), std::string::npos) << r.err;
  // Everything from the prefix to the end, so expected strings must include the trailing newline.
  return r.err.substr(at);
}

// Builds a token from a JSON object: the compact dump, base64url-encoded. ordered_json keeps the
// fields in the order the test set them.
std::string token_json(const nlohmann::ordered_json& j) { return b64url(j.dump()); }

// Inverse of token_json: decodes the base64url text and parses the JSON payload it carries.
nlohmann::ordered_json token_payload(const std::string& token) {
  auto bytes = qvx::client::enroll::decode_base64url(token);
  EXPECT_TRUE(bytes);
  return nlohmann::ordered_json::parse(std::string(bytes->begin(), bytes->end()));
}

// ASCII uppercase, casting to unsigned char first because std::toupper is undefined for negative
// char values; for example "ab12" becomes "AB12".
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string read(const fs::path& p) { return qvx::util::read_file(p).value_or(""); }

// The installed certificate chains to the installed CA and names the VID.
void expect_signed_for_vid(const fs::path& dir) {
  // Parses the first PEM certificate of a file; returns null for a missing file or bad PEM, and
  // the caller frees the X509.
  auto load = [](const fs::path& p) {
    std::string pem = read(p);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  X509* node = load(dir / "node.crt");
  X509* ca = load(dir / "ca.crt");
  ASSERT_TRUE(node && ca);
  // A store holding only the installed CA, so verification succeeds only if node.crt was signed by
  // that CA.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, node, nullptr);
  // X509_verify_cert returns 1 on success; otherwise the context's error code is turned into
  // readable text for the failure message.
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The CN text is cut to fit the 128-byte buffer; a cut VID would then fail the comparison below.
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(node), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), kTestVid);
  // The SAN the CSR asked for: DNS localhost, IP 127.0.0.1, IP ::1.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(node, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  // Three entries, the same names the test identity asks for in its CSR, show that the signer
  // copied the requested SAN.
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 3);
  GENERAL_NAMES_free(names);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(node);
  X509_free(ca);
}

class EnrollE2E : public ::testing::Test {
 protected:
  // Runs once for the whole suite: one lab hub in its own directory, plus a separate CA that the
  // suite's canned servers sign with. The pointers are static because gtest's suite hooks are
  // static, and TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    // Every request of this suite stays on loopback; a proxy from the environment must not
    // carry it elsewhere.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    hub_dir_ = new TempDir("hub");
    auto init = run({kLabHub, "init", "--dir", hub_dir_->path().string()});
    ASSERT_EQ(init.status, 0) << init.err;
    hub_ = new LabHubServer(hub_dir_->path());
    ASSERT_FALSE(hub_->url().empty()) << "the lab hub did not start";
    // This CA is unrelated to the lab hub's; its fingerprint is what own_token pins.
    ca_ = new qvx::labhub::KeyAndCert(*qvx::labhub::make_ca("suite CA", 30));
    ca_fp_ = *qvx::labhub::cert_fingerprint(ca_->cert_pem);
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete hub_dir_;
    delete ca_;
  }
  // Cleared before each test so a relay port set by an earlier test cannot change the relay
  // endpoint this one expects.
  void SetUp() override { ::unsetenv("QUORVEX_RELAY_PORT"); }

  // Same minting as the client test, but a nonzero exit from the lab hub is recorded as a failure;
  // the mesh address can be replaced to test hub_mesh parsing.
  std::string mint(std::vector<std::string> extra = {}, std::string mesh = "127.0.0.1:7443") {
    std::vector<std::string> argv = {kLabHub, "token", "--dir", hub_dir_->path().string(),
                                     "--api", hub_->url(), "--mesh", mesh};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(qvx::util::trim(r.out));
  }

  // A token the suite writes itself, pinning the suite's CA, for the suite's own server.
  static std::string own_token(const std::string& api, const std::string& mesh = "127.0.0.1:7443") {
    nlohmann::ordered_json j;
    j["v"] = 1, j["hub_mesh"] = mesh, j["hub_api"] = api, j["ca_fp"] = ca_fp_, j["secret"] = "s";
    j["exp"] = qvx::util::unix_now() + 3600, j["nonce"] = "n";
    return token_json(j);
  }

  // Runs the driver with the given arguments and always appends --dir last.
  ProcessResult enroll(std::vector<std::string> args, const fs::path& dir) {
    std::vector<std::string> argv = {kDriver};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--dir");
    argv.push_back(dir.string());
    return run(argv);
  }

  // The success reply shape the command accepts: status "success", plus node_cert and ca_cert as
  // PEM strings.
  static std::string success_body(const std::string& node_cert, const std::string& ca_cert) {
    nlohmann::ordered_json j;
    j["status"] = "success", j["message"] = "ok", j["node_cert"] = node_cert, j["ca_cert"] = ca_cert;
    return j.dump();
  }

  static inline TempDir* hub_dir_ = nullptr;
  static inline LabHubServer* hub_ = nullptr;
  static inline qvx::labhub::KeyAndCert* ca_ = nullptr;
  static inline std::string ca_fp_;
  // A fresh client directory for each test.
  TempDir state_{"client"};
};

TEST_F(EnrollE2E, EnrollsWithTheLabHubAndKeepsThePin) {
  qvx::client::ClientConfig before;
  before.dir = state_.path();
  // Sixty-four 'e' characters cannot be any real fingerprint. If the value survives, enroll merged
  // into the existing config rather than replacing it.
  before.hub_cert_fp = std::string(64, 'e');
  before.socks_addr = "127.0.0.1:1999";
  ASSERT_TRUE(qvx::client::save_config(before));

  std::string token = mint({"--tenant", "acme"});
  auto ca_fp = token_payload(token)["ca_fp"].get<std::string>();
  // Given in a file with a trailing newline, as an operator would paste it.
  ASSERT_TRUE(qvx::util::write_file(state_ / "token.txt", token + "\n", 0600));
  auto r = enroll({(state_ / "token.txt").string(), "--insecure-tls"}, state_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The whole of stdout in order: identity, verified CA pin, relay, summary, then the tenant the
  // token carried.
  EXPECT_EQ(r.out, fmt::format("[Client] identity {}… (tier SILVER)\n"
                               "[Client] CA fingerprint verified ({}…)\n"
                               "[Client] enrolled. relay endpoint: 127.0.0.1:8890\n"
                               "Enrolled. VID {}, tier SILVER, relay 127.0.0.1:8890\n"
                               "Tenant: acme\n",
                               kVid16, ca_fp.substr(0, 16), kVid16));
  EXPECT_NE(r.err.find("[MeshNode] ✅ Mesh node certificate installed"), std::string::npos) << r.err;
  expect_signed_for_vid(state_.path());
  EXPECT_EQ(read(state_ / "ca.crt"), read(hub_dir_->path() / "ca.crt"));

  auto after = qvx::client::load_config(state_.path());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->hub_relay, "127.0.0.1:8890");
  EXPECT_EQ(after->tier, "SILVER");
  // The pre-existing pin and SOCKS address outlive enrollment; only the relay and tier are set.
  EXPECT_EQ(after->hub_cert_fp, before.hub_cert_fp);
  EXPECT_EQ(after->socks_addr, "127.0.0.1:1999");

  // Enrolled now: a second token needs --force, and the refusal comes before the identity line.
  std::string second = mint();
  auto again = enroll({second, "--insecure-tls"}, state_.path());
  EXPECT_EQ(again.status, 1);
  // Nothing on stdout shows that the refusal happened before the identity step printed anything.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(failure(again),
            "Enrollment failed: a client certificate already exists in this directory — pass --force to re-enroll\n");

  // With --force it goes on; no tenant, no tenant line; the relay port comes from the environment.
  ::setenv("QUORVEX_RELAY_PORT", "9443", 1);
  // Leading spaces and trailing periods around the token are accepted. QUORVEX_RELAY_PORT replaces
  // the relay's port (8890 becomes 9443) while the host stays the same.
  auto forced = enroll({"  " + second + "..", "--insecure-tls", "--force"}, state_.path());
  ::unsetenv("QUORVEX_RELAY_PORT");
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out.find("Tenant:"), std::string::npos);
  EXPECT_NE(forced.out.find("Enrolled. VID " + kVid16 + ", tier SILVER, relay 127.0.0.1:9443\n"), std::string::npos);
  EXPECT_EQ(qvx::client::load_config(state_.path())->hub_relay, "127.0.0.1:9443");

  // The hub redeems a token once.
  auto reused = enroll({second, "--insecure-tls", "--force"}, state_.path());
  // The forced run redeemed the second token, so this attempt gets a 403 from the hub.
  EXPECT_EQ(reused.status, 1);
  EXPECT_EQ(failure(reused), "Enrollment failed: enrollment DENIED (HTTP 403 Forbidden): enrollment token already used\n");
}

TEST_F(EnrollE2E, CsrBinding) {
  // Prepares the identity first so node.csr exists for --bind-csr; enroll then reuses that key and
  // CSR, because prepare finds both files.
  auto ops = test_identity_ops();
  ASSERT_TRUE(ops.prepare_identity(state_.path()));
  std::string bound = mint({"--bind-csr", (state_ / "node.csr").string()});
  auto ok = enroll({bound, "--insecure-tls"}, state_.path());
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("[Client] identity " + kVid16 + "… (tier SILVER)\n[Client] token is bound to this CSR ✓\n"),
            std::string::npos)
      << ok.out;

  TempDir other("other");
  ASSERT_TRUE(ops.prepare_identity(other.path()));
  std::string elsewhere = mint({"--bind-csr", (other / "node.csr").string()});
  TempDir fresh("fresh");
  // The token is bound to another directory's CSR but used in a fresh one. The fresh directory
  // gets its own key, so the fingerprints differ.
  auto refused = enroll({elsewhere, "--insecure-tls"}, fresh.path());
  EXPECT_EQ(refused.status, 1);
  // The message shows the first 16 hex characters of each fingerprint and the local CSR path to
  // bind instead.
  std::string local = csr_spki_fingerprint(read(fresh / "node.csr"));
  std::string theirs = token_payload(elsewhere)["bind_fp"].get<std::string>();
  EXPECT_EQ(failure(refused), fmt::format("Enrollment failed: this token is bound to a different CSR (token {}, local {}) — "
                                     "regenerate the token with --bind-csr {}\n",
                                     theirs.substr(0, 16), local.substr(0, 16), (fresh / "node.csr").string()));
  // No certificate is installed after a binding refusal.
  EXPECT_FALSE(fs::exists(fresh / "node.crt"));
}

TEST_F(EnrollE2E, ExpiredTokenFailsBeforeAnyNetworkStep) {
  // The token points at a closed port, so any network attempt would produce a different message;
  // exp is set to 1, which lies long in the past.
  auto j = token_payload(own_token(fmt::format("http://127.0.0.1:{}", closed_port())));
  j["exp"] = 1;
  auto r = enroll({token_json(j)}, state_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind(prefix, 0) == 0 is a starts-with check, needed because the message ends with the current
  // time.
  EXPECT_EQ(failure(r).rfind("Enrollment failed: enrollment token expired at 1 (now ", 0), 0u) << r.err;
  // node.key is absent, so the expiry check came before the identity was prepared.
  EXPECT_FALSE(fs::exists(state_ / "node.key"));  // nothing written before the identity step
}

TEST_F(EnrollE2E, PartialCertificateSetIsNotAnEnrollment) {
  // node.crt and node.key without ca.crt: no --force needed, the command goes on to the network.
  ASSERT_TRUE(test_identity_ops().prepare_identity(state_.path()));
  // node.key and node.csr exist and node.crt is junk, but ca.crt is missing, so is_enrolled is
  // false and --force is not required.
  ASSERT_TRUE(qvx::util::write_file(state_ / "node.crt", "stale", 0644));
  auto r = enroll({own_token(fmt::format("http://127.0.0.1:{}", closed_port()))}, state_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[Client] identity " + kVid16), std::string::npos);
  EXPECT_EQ(failure(r).rfind("Enrollment failed: enrollment request failed: ", 0), 0u) << r.err;
  // The request failed before installation, so the stale certificate is untouched.
  EXPECT_EQ(read(state_ / "node.crt"), "stale");
}

TEST_F(EnrollE2E, DashboardUnreachableOrUntrusted) {
  std::string token = mint();
  // --hub-api overrides the token's hub_api; a closed port fails at the request stage, after the
  // identity line.
  auto closed = enroll({token, "--hub-api", fmt::format("https://127.0.0.1:{}", closed_port())}, state_.path());
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(failure(closed).rfind("Enrollment failed: enrollment request failed: ", 0), 0u) << closed.err;
  EXPECT_NE(closed.out.find("[Client] identity "), std::string::npos);

  // The lab hub's dashboard certificate is self-signed: refused unless --insecure-tls.
  auto untrusted = enroll({token}, state_.path());
  // Without --insecure-tls the self-signed dashboard certificate is rejected during the request.
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(failure(untrusted).rfind("Enrollment failed: enrollment request failed: ", 0), 0u) << untrusted.err;
  EXPECT_FALSE(fs::exists(state_ / "node.crt"));
  // The TLS failure spent nothing: the same token still enrolls.
  EXPECT_EQ(enroll({token, "--insecure-tls"}, state_.path()).status, 0);
}

TEST_F(EnrollE2E, OnlyHttpAndHttpsAreSpoken) {
  std::string token = mint();
  // Every non-HTTP scheme fails at the request stage, with the same prefix as a connection
  // failure.
  for (std::string url : {"file:///etc", "ftp://127.0.0.1:21", "gopher://127.0.0.1:70"}) {
    auto r = enroll({token, "--hub-api", url, "--insecure-tls"}, state_.path());
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_EQ(failure(r).rfind("Enrollment failed: enrollment request failed: ", 0), 0u) << url << ": " << r.err;
  }
}

TEST_F(EnrollE2E, PinComparedExactlyEvenWithInsecureTls) {
  auto j = token_payload(mint());
  std::string real = j["ca_fp"].get<std::string>();
  // The same hex digits in upper case. The pin comparison is byte for byte, so it fails even with
  // --insecure-tls.
  j["ca_fp"] = upper(real);
  auto r = enroll({token_json(j), "--insecure-tls"}, state_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(failure(r), fmt::format("Enrollment failed: CA FINGERPRINT MISMATCH: token pins {}, hub returned {} — refusing "
                               "(possible CA substitution)\n",
                               upper(real), real));
  // Neither file is written on a pin mismatch.
  EXPECT_FALSE(fs::exists(state_ / "node.crt"));
  EXPECT_FALSE(fs::exists(state_ / "ca.crt"));
}

TEST_F(EnrollE2E, InvalidHubMeshAfterInstallation) {
  // "mesh-hub" has no port. The check runs after installation, which is why the certificates exist
  // below.
  auto r = enroll({mint({}, "mesh-hub"), "--insecure-tls"}, state_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(failure(r), "Enrollment failed: hub_mesh 'mesh-hub' is not host:port\n");
  // The certificates stay installed; client.json is not written.
  EXPECT_TRUE(fs::exists(state_ / "node.crt"));
  EXPECT_TRUE(fs::exists(state_ / "ca.crt"));
  EXPECT_FALSE(fs::exists(state_ / "client.json"));
}

TEST_F(EnrollE2E, RefusalsTheLabHubNeverGives) {
  // server gives the canned answers; elsewhere is only a redirect target and must never be
  // contacted.
  CannedServer server;
  CannedServer elsewhere;
  auto other_ca = *qvx::labhub::make_ca("other CA", 30);
  // A certificate from the suite CA for the test VID, but its key is not the node's key; this
  // triggers the key-mismatch case.
  auto stranger = *qvx::labhub::issue_server_cert({.common_name = kTestVid}, *ca_);
  // A success status followed by a pad of 2 << 20 = 2,097,152 characters; the test expects the
  // command to deny this reply as "unknown error".
  std::string huge = R"({"status":"success","pad":")" + std::string(2 << 20, 'x') + "\"}";
  struct Case {
    CannedReply reply;
    std::string err;  // the whole standard error
  };
  // The cases cover a non-JSON body, an error message, a non-success status, wrong case,
  // non-string fields, a JSON array, an unusual code and a redirect. They also cover an oversized
  // body, missing or non-string ca_cert, a foreign CA and a key mismatch. The 201 case reaches CA
  // parsing while the 599 case is denied, so here only 200 and 201 get past the status.
  const Case cases[] = {
      {{200, "this is not json", "text/plain"}, "enrollment DENIED (HTTP 200 OK): unknown error"},
      {{403, R"({"status":"error","message":"tenant over quota"})"}, "enrollment DENIED (HTTP 403 Forbidden): tenant over quota"},
      {{200, R"({"status":"pending","message":"try later"})"}, "enrollment DENIED (HTTP 200 OK): try later"},
      {{200, R"({"status":"SUCCESS"})"}, "enrollment DENIED (HTTP 200 OK): unknown error"},
      {{200, R"({"status":true,"message":5})"}, "enrollment DENIED (HTTP 200 OK): unknown error"},
      {{200, R"(["success"])"}, "enrollment DENIED (HTTP 200 OK): unknown error"},
      {{599, R"({"status":"success","message":"odd"})"}, "enrollment DENIED (HTTP 599 <unknown status code>): odd"},
      {{302, R"({"status":"success"})", "application/json", elsewhere.url() + "/api/v1/mesh/enroll"},
       "enrollment DENIED (HTTP 302 Found): unknown error"},
      {{200, huge}, "enrollment DENIED (HTTP 200 OK): unknown error"},
      {{201, R"({"status":"success","node_cert":"x"})"}, "hub returned an unparseable CA cert: no PEM block found"},
      {{200, R"({"status":"success","ca_cert":5})"}, "hub returned an unparseable CA cert: no PEM block found"},
      {{200, success_body(stranger.cert_pem, other_ca.cert_pem)},
       fmt::format("CA FINGERPRINT MISMATCH: token pins {}, hub returned {} — refusing (possible CA substitution)", ca_fp_,
                   *qvx::labhub::cert_fingerprint(other_ca.cert_pem))},
      {{200, success_body(stranger.cert_pem, ca_->cert_pem)}, kAnotherKeyText},
  };
  // Each case uses its own directory, so files from one case cannot satisfy the checks of the
  // next.
  for (const auto& c : cases) {
    server.reply(c.reply);
    TempDir dir("canned");
    auto r = enroll({own_token(server.url())}, dir.path());
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(failure(r), "Enrollment failed: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(dir / "node.crt")) << c.err;
    EXPECT_FALSE(fs::exists(dir / "ca.crt")) << c.err;
  }
  // No path was recorded by the redirect target, so the Location header was not followed.
  EXPECT_TRUE(elsewhere.paths().empty()) << "a redirect was followed";
}

TEST_F(EnrollE2E, RequestAsSentAndTrailingSlashKept) {
  CannedServer server;
  server.reply({403, R"({"message":"seen"})"});
  // The trailing periods are kept in the token that is sent (checked at the end).
  std::string token = own_token(server.url()) + "..";
  // The surrounding space and newline are trimmed before sending.
  auto r = enroll({" " + token + "\n"}, state_.path());
  EXPECT_EQ(failure(r), "Enrollment failed: enrollment DENIED (HTTP 403 Forbidden): seen\n");
  // A trailing slash on --hub-api is kept, so the path is joined literally as
  // "//api/v1/mesh/enroll".
  auto r2 = enroll({token, "--hub-api", server.url() + "/"}, state_.path());
  EXPECT_EQ(r2.status, 1);
  ASSERT_EQ(server.paths().size(), 2u);
  EXPECT_EQ(server.paths()[0], "/api/v1/mesh/enroll");
  EXPECT_EQ(server.paths()[1], "//api/v1/mesh/enroll");
  // Compact JSON, csr then token; the token text keeps its trailing periods.
  nlohmann::ordered_json want;
  // The expected body is the CSR then the token, in that order, compact, exactly as the command
  // sends it.
  want["csr"] = read(state_ / "node.csr");
  want["token"] = token;
  EXPECT_EQ(server.bodies()[0], want.dump());
}

TEST_F(EnrollE2E, SelfSignedDashboardOfTheSuiteWithInsecureTls) {
  auto cert = *qvx::labhub::make_self_signed({.common_name = "not-this-host", .dns_names = {"not-this-host"}});
  ASSERT_TRUE(qvx::util::write_file(state_ / "srv.crt", cert.cert_pem, 0600));
  ASSERT_TRUE(qvx::util::write_file(state_ / "srv.key", cert.key_pem, 0600));
  CannedServer server((state_ / "srv.crt").string(), (state_ / "srv.key").string());
  TempDir dir("tls");
  ASSERT_TRUE(test_identity_ops().prepare_identity(dir.path()));
  // The node certificate is signed in advance by the suite CA from this directory's CSR, so the
  // key check passes.
  auto node = qvx::labhub::sign_node_csr(read(dir / "node.csr"), *ca_, 1);
  ASSERT_TRUE(node) << node.error();
  server.reply({200, success_body(*node, ca_->cert_pem)});
  // The mesh is a bracketed IPv6 address; the relay below keeps the brackets and takes port 8890.
  std::string token = own_token(server.url(), "[fd00::1]:443");
  // Strict TLS refuses the self-signed certificate before anything is installed.
  auto strict = enroll({token}, dir.path());
  EXPECT_EQ(failure(strict).rfind("Enrollment failed: enrollment request failed: ", 0), 0u) << strict.err;
  auto r = enroll({token, "--insecure-tls"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qvx::client::load_config(dir.path())->hub_relay, "[fd00::1]:8890");
  expect_signed_for_vid(dir.path());
}

TEST(HttpPost, TimeLimitEndsASilentDashboard) {
  // A listener that never answers: the connection completes in the kernel's backlog, and then
  // nothing comes back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Connections complete in the backlog of 4 without ever being accepted, so the client waits for
  // a reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto started = std::chrono::steady_clock::now();
  auto r = qvx::client::enroll::http_post_json(fmt::format("http://127.0.0.1:{}/api/v1/mesh/enroll", ntohs(a.sin_port)),
                                               "{}", {.insecure_tls = false, .time_limit = std::chrono::milliseconds(300)});
  auto waited = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qvx::client::enroll::HttpFailure::request);
  EXPECT_NE(r.error().text.find("Timeout"), std::string::npos) << r.error().text;
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
