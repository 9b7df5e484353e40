#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cert_manager/mesh_node.hpp"
#include "hardware/host_tree.hpp"
#include "hardware/vid.hpp"
#include "test_pki.hpp"
#include "util/files.hpp"

namespace qvx::cert {
namespace {

using testing::HostTree;
using testing::NoTctiEnv;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;

const std::string kVid = "d9de328c8e4c3b0ef4b1c88e91694b9fed874d9b5b6e2da97f9fb801f733d281";

struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using Req = std::unique_ptr<X509_REQ, ReqDeleter>;

Req parse(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Req r(PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return r;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The SAN entries as "DNS:x" / "IP:x" in certificate order.
std::vector<std::string> sans(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  EXPECT_EQ(sk_X509_EXTENSION_num(exts), 1) << "only the SAN extension is requested";
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text);
      out.push_back("IP:" + std::string(text));
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

std::string spki_sha256(X509_REQ* req) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_REQ_get0_pubkey(req), &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return testing::sha256_hex(s);
}

TEST(GenerateNodeCsr, ContentsParsedBack) {
  TempDir t;
  auto dir = t.path() / "state";
  ScopedEnv ip("MESH_NODE_IP", "10.0.0.5, fd00::5,node-7");
  ::testing::internal::CaptureStderr();
  auto pem = generate_node_csr(dir, kVid);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_EQ(err, "[MeshNode] ✅ CSR generated for VID=" + kVid + "\n" +
                     "[MeshNode]    Private key: " + (dir / "node.key").string() + "\n" +
                     "[MeshNode]    CSR:         " + (dir / "node.csr").string() + "\n");
  EXPECT_EQ(util::read_file(dir / "node.csr").value(), *pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));

  Req req = parse(*pem);
  ASSERT_TRUE(req);
  // Subject: exactly one attribute, the CN as a UTF8String.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value))), kVid);
  // P-256 key, ecdsa-with-SHA256, a valid self-signature.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[32] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  EXPECT_EQ(sans(req.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1",
                                                        "IP:10.0.0.5", "IP:fd00::5", "DNS:node-7"}));

  // The stored key is the CSR's key, PKCS#8, 0600, in a 0700 directory, no temporary left.
  std::string key = util::read_file(dir / "node.key").value();
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  TestCa ca;
  EXPECT_TRUE(check_certificate_matches_key(ca.issue(key, {kVid}), key));
  BIO* b = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
  EXPECT_EQ(mode_of(dir / "node.key"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"node.csr", "node.key"}));
}

TEST(GenerateNodeCsr, DefaultNamesAndIgnoredEmptyItems) {
  TempDir t;
  {
    ScopedEnv ip("MESH_NODE_IP", nullptr);
    ::testing::internal::CaptureStderr();
    auto pem = generate_node_csr(t.path(), kVid);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pem);
    EXPECT_EQ(sans(parse(*pem).get()),
              (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1"}));
  }
  ScopedEnv ip("MESH_NODE_IP", " 192.168.1.10 ,, ");
  ::testing::internal::CaptureStderr();
  auto pem = generate_node_csr(t.path(), kVid);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pem);
  EXPECT_EQ(sans(parse(*pem).get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1",
                                                               "IP:::1", "IP:192.168.1.10"}));
}

class PrepareIdentity : public ::testing::Test {
 protected:
  PrepareIdentity() { host.desktop(); }

  std::expected<IdentityBundle, std::string> prepare(std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto b = prepare_identity(state, host.path());
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return b;
  }

  NoTctiEnv clean;
  ScopedEnv ip{"MESH_NODE_IP", nullptr};
  HostTree host;
  TempDir t;
  std::filesystem::path state = t.path() / "state";
};

TEST_F(PrepareIdentity, FreshDirectoryThenSameIdentityOnEveryRun) {
  std::string err;
  auto first = prepare(&err);
  ASSERT_TRUE(first) << first.error();
  std::string salt = util::read_file(state / "identity_salt").value();
  EXPECT_EQ(first->vid, hardware::derive_vid("4c4c4544-0042-3510-8051-b7c04f4b4d32", "",
                                             "3c:ec:ef:12:34:56", salt));
  EXPECT_EQ(first->tier, "SILVER");
  EXPECT_EQ(first->csr_pem, util::read_file(state / "node.csr").value());
  Req req = parse(first->csr_pem);
  EXPECT_EQ(first->spki_fingerprint, spki_sha256(req.get()));
  EXPECT_NE(err.find("[MeshNode] ✅ CSR generated for VID=" + first->vid), std::string::npos);
  EXPECT_EQ(mode_of(state / "node.key"), 0600u);
  EXPECT_EQ(mode_of(state / "identity_salt"), 0600u);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(listing(state), (std::vector<std::string>{"identity_salt", "node.csr", "node.key"}));

  std::string key = util::read_file(state / "node.key").value();
  auto second = prepare(&err);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->vid, first->vid);
  EXPECT_EQ(second->spki_fingerprint, first->spki_fingerprint);
  EXPECT_EQ(second->csr_pem, first->csr_pem);
  EXPECT_EQ(err.find("[MeshNode]"), std::string::npos) << "nothing is generated again";
  EXPECT_EQ(util::read_file(state / "node.key").value(), key);
}

TEST_F(PrepareIdentity, StoredCsrKeepsItsIdentityWhenTheHardwareChanges) {
  ASSERT_TRUE(prepare());
  ::testing::internal::CaptureStderr();
  auto other = generate_node_csr(state, "  operator-chosen-id\t");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(other);
  std::filesystem::remove(state / "identity_salt");  // a new salt changes the derived VID
  auto b = prepare();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->vid, "operator-chosen-id");
  EXPECT_EQ(b->csr_pem, *other);
}

TEST_F(PrepareIdentity, MissingCsrMakesANewKey) {
  auto first = prepare();
  ASSERT_TRUE(first);
  std::string key = util::read_file(state / "node.key").value();
  std::filesystem::remove(state / "node.csr");
  auto second = prepare();
  ASSERT_TRUE(second);
  EXPECT_NE(util::read_file(state / "node.key").value(), key);
  EXPECT_NE(second->spki_fingerprint, first->spki_fingerprint);
  EXPECT_EQ(second->vid, first->vid);  // same salt, same host
}

TEST_F(PrepareIdentity, BrokenStoredCsr) {
  ASSERT_TRUE(prepare());
  struct Case {
    std::string csr;
    std::string error_prefix;
  };
  // A CSR without CN, and one whose CN is a PrintableString, built here with OpenSSL.
  auto build = [](bool with_cn, int type) {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509_REQ* r = X509_REQ_new();
    X509_REQ_set_version(r, 0);
    X509_NAME* n = X509_REQ_get_subject_name(r);
    const auto* v = reinterpret_cast<const unsigned char*>("abc");
    if (with_cn) X509_NAME_add_entry_by_NID(n, NID_commonName, type, v, 3, -1, 0);
    else X509_NAME_add_entry_by_NID(n, NID_organizationName, V_ASN1_UTF8STRING, v, 3, -1, 0);
    X509_REQ_set_pubkey(r, k);
    X509_REQ_sign(r, k, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(b, r);
    char* p = nullptr;
    long len = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(len));
    BIO_free(b);
    X509_REQ_free(r);
    EVP_PKEY_free(k);
    return out;
  };
  const std::vector<Case> cases = {
      {build(false, 0), "CSR has no CommonName"},
      {build(true, V_ASN1_PRINTABLESTRING), "CSR CommonName is not a UTF-8 string"},
      {"", "cannot parse CSR PEM: "},
      {"-----BEGIN CERTIFICATE REQUEST-----\n!!!!\n-----END CERTIFICATE REQUEST-----\n",
       "cannot parse CSR PEM: "},
      {"-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n",
       "cannot parse CSR: "},
  };
  std::string key = util::read_file(state / "node.key").value();
  for (const auto& c : cases) {
    ASSERT_TRUE(util::write_file(state / "node.csr", c.csr, 0644));
    auto b = prepare();
    ASSERT_FALSE(b) << c.error_prefix;
    EXPECT_TRUE(b.error().starts_with(c.error_prefix)) << b.error();
    EXPECT_EQ(util::read_file(state / "node.csr").value(), c.csr) << "left as it was";
    EXPECT_EQ(util::read_file(state / "node.key").value(), key);
  }
}

}  // namespace
}  // namespace qvx::cert
