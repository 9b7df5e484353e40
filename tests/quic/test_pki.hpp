#pragma once
// Certificates for the QUIC tests, made fresh by the openssl command: a CA with a server
// certificate (SAN localhost, 127.0.0.1) and a client certificate, and a foreign CA with its own
// client and server certificates.
#include <filesystem>
#include <string>

#include "net/quic/config.hpp"

namespace qvx::quic::test {

struct Pki {
  std::string ca, server_crt, server_key, client_crt, client_key;
  std::string foreign_ca, foreign_client_crt, foreign_client_key, foreign_server_crt,
      foreign_server_key;

  Credentials server() const { return {server_crt, server_key, ca}; }
  Credentials client() const { return {client_crt, client_key, ca}; }
};

// Made once per test program; aborts the test run with a message when openssl fails.
const Pki& pki();

}  // namespace qvx::quic::test
