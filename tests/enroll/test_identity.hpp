#pragma once
// A node identity for tests, built on OpenSSL alone: a real ECDSA P-256 key and a PKCS#10 CSR
// with CN = a fixed VID, and the same checks and file writes the node credential layer makes.
#include <string>

#include "client/enroll/identity_ops.hpp"

namespace qvx::testing {

inline constexpr const char* kTestVid = "5f0c6a1b2d3e4f5061728394a5b6c7d8e9f00112233445566778899aabbccdd0";

client::enroll::IdentityOps test_identity_ops();

// SHA-256 of the DER SubjectPublicKeyInfo of a PEM CSR, lower-case hex; empty when unparseable.
std::string csr_spki_fingerprint(const std::string& csr_pem);

}  // namespace qvx::testing
