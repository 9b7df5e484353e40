// The lab hub's own parts: the directory it creates, the tokens it mints and redeems, and the
// certificates it signs.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "client/enroll/token.hpp"
#include "enroll/test_identity.hpp"
#include "labhub/enroll_api.hpp"
#include "labhub/pki.hpp"
#include "labhub/token_codec.hpp"
#include "labhub/token_store.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace qvx::labhub;
using qvx::testing::TempDir;

namespace {

// The hub is tested as a separate executable built into QVX_BINARY_DIR.
const std::string kHub = QVX_BINARY_DIR "/quorvex-labhub";

// If the process cannot be started, the failure is recorded and an empty ProcessResult is
// returned, so the caller's status checks fail instead of the test crashing.
qvx::util::ProcessResult hub(std::vector<std::string> args) {
  args.insert(args.begin(), kHub);
  auto r = qvx::util::run_process(args);
  EXPECT_TRUE(r);
  return r.value_or(qvx::util::ProcessResult{});
}

// A missing or unreadable file reads as "", so comparisons fail rather than throw.
std::string read(const fs::path& p) { return qvx::util::read_file(p).value_or(""); }

// Builds the enrollment request: a JSON object with string members csr and token.
std::string request_body(const std::string& csr, const std::string& token) {
  nlohmann::json j;
  j["csr"] = csr;
  j["token"] = token;
  return j.dump();
}

// Each test gets a freshly initialized hub directory, with its own CA, and a prepared node
// identity whose CSR is loaded into csr.
struct Hub : ::testing::Test {
  void SetUp() override {
    auto r = hub({"init", "--dir", dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(qvx::testing::test_identity_ops().prepare_identity(node.path()));
    csr = read(node / "node.csr");
  }
  std::string mint(std::vector<std::string> extra = {}) {
    // The API and mesh addresses are fixed, so tests can check them in the decoded token. extra
    // adds options such as the tenant, TTL or CSR binding.
    std::vector<std::string> args = {"token", "--dir", dir.path().string(), "--api", "https://h:1", "--mesh", "h:7443"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = hub(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The token text is stdout trimmed of surrounding whitespace.
    return std::string(qvx::util::trim(r.out));
  }
  TempDir dir{"hubdir"};
  TempDir node{"node"};
  std::string csr;
};

}  // namespace

TEST_F(Hub, InitWritesPrivateKeysAndRefusesToRekey) {
  // All three private keys must be readable by the owner only.
  for (const char* key : {"ca.key", "relay.key", "dashboard.key"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir / key).c_str(), &st), 0) << key;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  std::string ca = read(dir / "ca.crt");
  // A second init must exit 1 and leave the existing CA certificate untouched.
  auto again = hub({"init", "--dir", dir.path().string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already holds a mesh CA"), std::string::npos);
  EXPECT_EQ(read(dir / "ca.crt"), ca);

  // The relay certificate chains to the CA and names localhost and the IP.
  auto load = [](const std::string& pem) {
    // Parses a PEM certificate from memory. The caller owns the returned X509 and frees it.
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  X509* relay = load(read(dir / "relay.crt"));
  X509* ca_x = load(ca);
  ASSERT_TRUE(relay && ca_x);
  // X509_verify returns 1 only when the relay certificate's signature checks against the CA's
  // public key.
  EXPECT_EQ(X509_verify(relay, X509_get0_pubkey(ca_x)), 1);
  EXPECT_EQ(X509_check_host(relay, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(relay, "127.0.0.1", 0), 1);
  X509_free(relay);
  X509_free(ca_x);
}

TEST_F(Hub, MintedTokenDecodesOnTheClientSide) {
  // A 60-second TTL, so the expiry can be checked against a narrow window.
  std::string text = mint({"--tenant", "acme", "--ttl", "60", "--bind-csr", (node / "node.csr").string()});
  auto t = qvx::client::enroll::decode_enroll_token(text);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->v, 1);
  EXPECT_EQ(t->hub_mesh, "h:7443");
  EXPECT_EQ(t->hub_api, "https://h:1");
  EXPECT_EQ(t->ca_fp, cert_fingerprint(read(dir / "ca.crt")).value());
  EXPECT_EQ(t->tenant, "acme");
  // The window [now+59, now+60] allows for a one-second clock tick between minting and checking.
  EXPECT_GE(t->exp, qvx::util::unix_now() + 59);
  EXPECT_LE(t->exp, qvx::util::unix_now() + 60);
  // The hub and the client compute the CSR binding the same way.
  EXPECT_EQ(t->bind_fp, qvx::testing::csr_spki_fingerprint(csr));
  // The secret is stored only as its digest.
  std::string records = read(dir / "tokens.json");
  // The raw secret must not appear in tokens.json, only secret_digest of it.
  EXPECT_EQ(records.find(t->secret), std::string::npos);
  EXPECT_NE(records.find(secret_digest(t->secret)), std::string::npos);
}

TEST_F(Hub, EnrollApiChecksEveryPropertyOfTheToken) {
  TokenStore store(HubDir{dir.path()});
  const auto now = qvx::util::unix_now();
  std::string good = mint();
  // Parses the token into its parts, so a token can be forged with the same nonce and a wrong
  // secret.
  auto forged = read_presented_token(good).value();

  TempDir other("other");
  ASSERT_TRUE(qvx::testing::test_identity_ops().prepare_identity(other.path()));
  // A token bound to another node's CSR, to be presented with this node's CSR.
  std::string bound_elsewhere = mint({"--bind-csr", (other / "node.csr").string()});

  // ordered_json keeps nonce before secret in the dump.
  nlohmann::ordered_json wrong_secret;
  wrong_secret["nonce"] = forged.nonce;
  wrong_secret["secret"] = forged.secret + "x";

  struct Case {
    std::string body;
    std::uint64_t now;
    int status;
    std::string message;
  };
  // The cases run in order against one store, and the order matters. Malformed requests, a bad
  // CSR, the expired check at now + 7200 and the wrong binding must all leave the token unused.
  // The redeem with ".." appended must succeed, so the final plain redeem is refused as already
  // used. An empty message means the text is not checked.
  const Case cases[] = {
      {"not json", now, 400, "request body must be a JSON object with string members csr and token"},
      {R"({"csr":"x"})", now, 400, "request body must be a JSON object with string members csr and token"},
      {request_body(csr, "%%%"), now, 403, "invalid enrollment token"},
      {request_body(csr, base64url_encode(wrong_secret.dump())), now, 403, "invalid enrollment token"},
      {request_body("-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", good), now, 400, ""},
      {request_body(csr, good), now + 7200, 403, ""},  // expired at the hub's own record (ttl 3600)
      {request_body(csr, bound_elsewhere), now, 403, "enrollment token is bound to a different CSR"},
      {request_body(csr, good + ".."), now, 200, "node enrolled"},
      {request_body(csr, good), now, 403, "enrollment token already used"},
  };
  for (const auto& c : cases) {
    // A successful reply must carry the hub's CA certificate and a PEM node certificate.
    ApiReply reply = handle_enroll(HubDir{dir.path()}, store, c.body, c.now);
    EXPECT_EQ(reply.http_status, c.status) << c.body.substr(0, 60) << " -> " << reply.body.substr(0, 200);
    auto j = nlohmann::json::parse(reply.body);
    EXPECT_EQ(j["status"], c.status == 200 ? "success" : "error");
    if (!c.message.empty()) {
      EXPECT_EQ(j["message"], c.message);
    }
    if (c.status == 200) {
      EXPECT_EQ(j["ca_cert"], read(dir / "ca.crt"));
      EXPECT_NE(j["node_cert"].get<std::string>().find("BEGIN CERTIFICATE"), std::string::npos);
    }
  }
}

// Eight threads redeem the same token, each through its own TokenStore. Exactly one certificate is
// issued, so redemption must be serialized across stores, not only within one object.
TEST_F(Hub, ConcurrentRedeemsYieldOneCertificate) {
  TokenStore store(HubDir{dir.path()});
  std::string body = request_body(csr, mint());
  std::atomic<int> issued{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      TokenStore own(HubDir{dir.path()});  // each request as a separate store, as separate processes would
      ApiReply r = handle_enroll(HubDir{dir.path()}, own, body, qvx::util::unix_now());
      (r.http_status == 200 ? issued : refused)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(issued.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST_F(Hub, SignKeepsTheNodesNameAndKey) {
  // Signing through the command line must keep the CSR's subject as the common name, add localhost
  // and ::1 as names, and certify the node's own key.
  auto r = hub({"sign", "--dir", dir.path().string(), "--csr", (node / "node.csr").string(), "--out",
                (node / "node.crt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pem = read(node / "node.crt");
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(cert);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, qvx::testing::kTestVid);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
  auto ops = qvx::testing::test_identity_ops();
  EXPECT_TRUE(ops.check_certificate_matches_key(pem, read(node / "node.key")));
  X509_free(cert);

  // A private key is not a CSR. The sign must exit 1 without creating the output file.
  auto bad = hub({"sign", "--dir", dir.path().string(), "--csr", (node / "node.key").string(), "--out",
                  (node / "x.crt").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_FALSE(fs::exists(node / "x.crt"));
}

TEST(HubCommandLine, UsageErrorsExitTwo) {
  // Exit status 2 marks usage errors: no command, token with no --api or --mesh, an unknown
  // command and an unknown option.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"token", "--dir", "/x"}, {"bogus"},
                                        {"serve", "--dir", "/x", "--relay-typo", "1"}}) {
    auto r = hub(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
  }
}
