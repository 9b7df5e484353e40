#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cert_manager/mesh_node.hpp"
#include "hardware/host_tree.hpp"
#include "test_pki.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace qvx::cert {
namespace {

using testing::TempDir;
using testing::TestCa;

int count_blocks(const std::string& pem, const std::string& label) {
  int n = 0;
  for (std::size_t pos = 0; (pos = pem.find("-----BEGIN " + label + "-----", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST(PairCheck, MatchingAndForeignCertificates) {
  TestCa ca;
  for (std::string kind : {"ec-p256", "ec-p384", "ed25519", "rsa"}) {
    std::string key = testing::make_key_pem(kind);
    auto ok = check_certificate_matches_key(ca.issue(key, {"node"}) + ca.cert_pem(), key);
    EXPECT_TRUE(ok) << kind << ": " << ok.error();
    auto foreign = check_certificate_matches_key(ca.issue(testing::make_key_pem(kind)), key);
    ASSERT_FALSE(foreign) << kind;
    EXPECT_EQ(foreign.error(),
              "hub returned a node certificate whose public key does not match the local private "
              "key — refusing to install");
  }
  // The CA's own certificate first is not the node's certificate.
  std::string key = testing::make_key_pem();
  EXPECT_FALSE(check_certificate_matches_key(ca.cert_pem() + ca.issue(key), key));
}

TEST(PairCheck, UnreadableInputs) {
  TestCa ca;
  std::string key = testing::make_key_pem();
  std::string cert = ca.issue(key);
  auto starts = [](const std::expected<void, std::string>& r, const std::string& prefix) {
    return !r && r.error().starts_with(prefix);
  };
  EXPECT_TRUE(starts(check_certificate_matches_key(cert, "not a key"), "cannot parse local node key: "));
  EXPECT_TRUE(starts(check_certificate_matches_key(cert, cert), "cannot parse local node key: "));
  EXPECT_TRUE(starts(check_certificate_matches_key("", key), "cert pem: "));
  EXPECT_TRUE(starts(check_certificate_matches_key(
                         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key),
                     "cert der: "));
}

class Installed : public ::testing::Test {
 protected:
  std::expected<void, std::string> install(const std::string& cert, const std::string& key,
                                           const std::string& ca_pem, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = install_node_certificate(state, cert, key, ca_pem);
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return r;
  }
  TempDir t;
  std::filesystem::path state = t.path() / "state";
  TestCa ca;
  std::string key = testing::make_key_pem();
  std::string cert = ca.issue(key, {"a1b2c3"});
};

TEST_F(Installed, WritesTheThreeFilesUnchanged) {
  std::string err;
  ASSERT_TRUE(install(cert, key, ca.cert_pem(), &err));
  EXPECT_EQ(err, "[MeshNode] ✅ Mesh node certificate installed\n"
                 "[MeshNode]    Node cert: " + (state / "node.crt").string() + "\n" +
                 "[MeshNode]    Node key:  " + (state / "node.key").string() + "\n" +
                 "[MeshNode]    CA cert:   " + (state / "ca.crt").string() + "\n");
  EXPECT_EQ(util::read_file(state / "node.crt").value(), cert);
  EXPECT_EQ(util::read_file(state / "node.key").value(), key);
  EXPECT_EQ(util::read_file(state / "ca.crt").value(), ca.cert_pem());
  struct stat st {};
  ASSERT_EQ(::stat((state / "node.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(is_enrolled(state));
}

TEST_F(Installed, InvalidInputWritesNothing) {
  struct Case {
    std::string cert, key, ca, error;
  };
  std::string broken = "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n";
  const std::vector<Case> cases = {
      {key, key, ca.cert_pem(), "No certificates found in PEM data"},
      {cert, cert, ca.cert_pem(), "No private keys found in PEM data"},
      {cert, key, "", "No certificates found in PEM data"},
      {broken, key, ca.cert_pem(), "Invalid certificate PEM: "},
      {cert, "-----BEGIN PRIVATE KEY-----\n!!\n-----END PRIVATE KEY-----\n", ca.cert_pem(),
       "Invalid private key PEM: "},
  };
  for (const auto& c : cases) {
    auto r = install(c.cert, c.key, c.ca);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(std::filesystem::exists(state));
  }
}

TEST_F(Installed, EnrollmentNeedsAllThreeFiles) {
  std::filesystem::create_directories(state);
  ASSERT_TRUE(util::write_file(state / "node.crt", cert, 0644));
  ASSERT_TRUE(util::write_file(state / "node.key", key, 0600));
  EXPECT_FALSE(is_enrolled(state));
  EXPECT_FALSE(load_tls_credentials(state));
  EXPECT_EQ(read_node_certificate_summary(state).value(), std::nullopt);
  std::filesystem::create_directory(state / "ca.crt");  // any kind of entry counts
  EXPECT_TRUE(is_enrolled(state));
}

TEST_F(Installed, TlsCredentials) {
  TestCa other;
  std::string old_key = testing::make_key_pem();
  ASSERT_TRUE(install(cert + ca.cert_pem(), old_key + "junk between blocks\n" + key,
                      ca.cert_pem() + other.cert_pem()));
  auto c = load_tls_credentials(state);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->certificate_chain_pem, cert + ca.cert_pem());
  EXPECT_EQ(c->private_key_pem, key);  // the last key block
  EXPECT_EQ(c->trust_anchors_pem, ca.cert_pem() + other.cert_pem());
  EXPECT_EQ(count_blocks(c->trust_anchors_pem, "CERTIFICATE"), 2);

  ASSERT_TRUE(util::write_file(state / "node.key", cert, 0600));
  EXPECT_EQ(load_tls_credentials(state).error(), "No private key in node key file");
  std::filesystem::remove(state / "node.key");
  auto missing = load_tls_credentials(state);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST_F(Installed, Summary) {
  TestCa other;
  ASSERT_TRUE(install(cert, key, ca.cert_pem() + other.cert_pem()));
  auto s = read_node_certificate_summary(state);
  ASSERT_TRUE(s && *s) << (s ? "none" : s.error());
  EXPECT_EQ((*s)->subject_cn, "a1b2c3");
  EXPECT_EQ((*s)->issuer_label, "mesh-ca");
  EXPECT_EQ((*s)->not_before.time_since_epoch().count(), 1772874300);
  EXPECT_EQ((*s)->not_after.time_since_epoch().count(), 1804410300);
  std::string fp = testing::sha256_hex(testing::pem_to_der(ca.cert_pem()));
  std::string colon;
  for (std::size_t i = 0; i < fp.size(); i += 2) {
    if (i) colon += ":";
    colon.append(fp, i, 2);
  }
  EXPECT_EQ((*s)->ca_fingerprint, colon);
  EXPECT_EQ((*s)->ca_fingerprint.size(), 95u);

  // No CN in the node certificate.
  ASSERT_TRUE(util::write_file(state / "node.crt", ca.issue(key, {std::nullopt}), 0644));
  EXPECT_EQ(read_node_certificate_summary(state).value()->subject_cn, "unknown");

  ASSERT_TRUE(util::write_file(state / "node.crt",
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0644));
  EXPECT_TRUE(read_node_certificate_summary(state).error().starts_with("Failed to parse node cert: "));
  ASSERT_TRUE(util::write_file(state / "node.crt", cert, 0644));
  ASSERT_TRUE(util::write_file(state / "ca.crt",
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0644));
  EXPECT_TRUE(read_node_certificate_summary(state).error().starts_with("Failed to parse CA cert: "));
  ASSERT_TRUE(util::write_file(state / "ca.crt", "", 0644));
  auto empty = read_node_certificate_summary(state);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("no PEM block found"), std::string::npos) << empty.error();
}

TEST(CertificateTime, Text) {
  using std::chrono::sys_seconds;
  using std::chrono::seconds;
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {1772874300, "Mar  7 09:05:00 2026 +00:00"},
      {946684799, "Dec 31 23:59:59 1999 +00:00"},
      {0, "Jan  1 00:00:00 1970 +00:00"},
      {253402300799, "Dec 31 23:59:59 9999 +00:00"},
      {-1, "Dec 31 23:59:59 1969 +00:00"},
      {1709164800, "Feb 29 00:00:00 2024 +00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(format_certificate_time(sys_seconds(seconds(t))), text);
}

}  // namespace
}  // namespace qvx::cert
