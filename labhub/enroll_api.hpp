#pragma once
// POST /api/v1/mesh/enroll, apart from HTTP: request body in, status code and JSON body out.
#include <cstdint>
#include <string>
#include <string_view>

#include "labhub/hub_dir.hpp"
#include "labhub/token_store.hpp"

namespace qvx::labhub {

inline constexpr std::string_view kEnrollPath = "/api/v1/mesh/enroll";

struct ApiReply {
  int http_status = 200;
  std::string body;  // {"status","message"[,"node_cert","ca_cert"]}
  std::string log;   // one line for the hub's console; never holds a secret
};

// Checks the token (secret, expiry, single use, binding) and signs the CSR with CN = its VID.
ApiReply handle_enroll(const HubDir& dir, TokenStore& tokens, std::string_view request_body, std::uint64_t now);

}  // namespace qvx::labhub
