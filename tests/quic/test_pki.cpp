#include "test_pki.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/files.hpp"
#include "util/process.hpp"

namespace qvx::quic::test {
namespace {

namespace fs = std::filesystem;

// argv[1] is the openssl subcommand ("req" or "x509") and names the failing step. The detail comes
// from the child's stderr, or from run_process's own error when the child could not run. Aborting
// ends the whole test program, because no caller checks for failure.
void run(const std::vector<std::string>& argv) {
  auto r = util::run_process(argv);
  if (!r || r->status != 0) {
    std::fprintf(stderr, "test PKI: %s failed: %s\n", argv[1].c_str(),
                 r ? r->err.c_str() : r.error().c_str());
    std::abort();
  }
}

std::string read(const fs::path& p) {
  auto r = util::read_file(p);
  if (!r) std::abort();
  return *r;
}

// The CA is self-signed with an unencrypted key (-nodes) and is valid for 2 days. It writes
// <name>.key and <name>.crt into dir, which make_leaf later finds by the same names.
void make_ca(const fs::path& dir, const std::string& name) {
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string(),
       "-days", "2", "-subj", "/CN=" + name});
}

void make_leaf(const fs::path& dir, const std::string& ca, const std::string& name,
               const std::string& ext) {
  const auto key = (dir / (name + ".key")).string();
  const auto csr = (dir / (name + ".csr")).string();
  const auto extfile = (dir / (name + ".ext")).string();
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", csr, "-subj", "/CN=" + name});
  // The extension file always marks the leaf as non-CA, then appends the caller's one-line
  // extension. It must exist before the signing step below reads it.
  if (!util::write_file(extfile, "basicConstraints=critical,CA:FALSE\n" + ext + "\n", 0600)) std::abort();
  // Signs the CSR made above with <ca>.crt and <ca>.key, so make_ca for that name has to run
  // first. The extension file then decides the leaf's SAN or extendedKeyUsage.
  run({"openssl", "x509", "-req", "-in", csr, "-CA", (dir / (ca + ".crt")).string(), "-CAkey",
       (dir / (ca + ".key")).string(), "-CAcreateserial", "-days", "2", "-extfile", extfile,
       "-out", (dir / (name + ".crt")).string()});
}

Pki make() {
  // The directory name uses the pid, so test programs running at the same time never share files.
  fs::path dir = fs::temp_directory_path() / ("qvx-quic-pki-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  make_ca(dir, "ca");
  // The foreign CA and its leaves are well-formed but chain to a different root. Pki::server() and
  // client() trust only "ca", so certificates from this root do not verify against them.
  make_ca(dir, "foreign-ca");
  const std::string server_ext = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  make_leaf(dir, "ca", "server", server_ext);
  make_leaf(dir, "ca", "client", "extendedKeyUsage=clientAuth");
  make_leaf(dir, "foreign-ca", "foreign-client", "extendedKeyUsage=clientAuth");
  make_leaf(dir, "foreign-ca", "foreign-server", server_ext);
  Pki p;
  p.ca = read(dir / "ca.crt");
  p.server_crt = read(dir / "server.crt");
  p.server_key = read(dir / "server.key");
  p.client_crt = read(dir / "client.crt");
  p.client_key = read(dir / "client.key");
  p.foreign_ca = read(dir / "foreign-ca.crt");
  p.foreign_client_crt = read(dir / "foreign-client.crt");
  p.foreign_client_key = read(dir / "foreign-client.key");
  p.foreign_server_crt = read(dir / "foreign-server.crt");
  p.foreign_server_key = read(dir / "foreign-server.key");
  // Only the strings read above outlive the directory, and the private keys never stay on disk
  // after this returns.
  fs::remove_all(dir);
  return p;
}

}  // namespace

const Pki& pki() {
  // A function-local static is initialised once and is thread-safe under C++11. The first caller
  // pays for all the openssl runs.
  static const Pki p = make();
  return p;
}

}  // namespace qvx::quic::test
