/*
 * Turns an enroll request body into an HTTP status, a JSON body and a console line. The request is
 * checked for shape, then the token text and the CSR are decoded. TokenStore::redeem is then given
 * a callback that loads the CA and signs the CSR. Any refusal from these steps becomes an error
 * reply built by refusal.
 */
#include "labhub/enroll_api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "labhub/pki.hpp"
#include "labhub/token_codec.hpp"

namespace qvx::labhub {
namespace {

constexpr std::uint32_t kNodeCertDays = 365;

// The CSR's Common Name is the client's text; keep control characters out of the hub's console.
std::string printable(std::string_view text) {
  std::string out;
  // Bytes below 0x20 and DEL become '?', so a name with an embedded newline logs as "a?b"; bytes
  // from 0x80 up pass through unchanged.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

ApiReply refusal(const Refusal& r) {
  nlohmann::ordered_json j;
  j["status"] = "error";
  j["message"] = r.message;
  // ordered_json keeps "status" before "message" in the body; the console line carries the same
  // status and message.
  return ApiReply{r.http_status, j.dump(), fmt::format("enroll refused ({}): {}", r.http_status, r.message)};
}

}  // namespace

ApiReply handle_enroll(const HubDir& dir, TokenStore& tokens, std::string_view request_body, std::uint64_t now) {
  // With exceptions turned off, malformed JSON yields a discarded value that is not an object, so
  // it falls into the 400 refusal below.
  auto request = nlohmann::json::parse(request_body, nullptr, false);
  if (!request.is_object() || !request.contains("csr") || !request.contains("token") || !request["csr"].is_string() ||
      !request["token"].is_string())
    return refusal({400, "request body must be a JSON object with string members csr and token"});
  std::string csr = request["csr"].get<std::string>();

  // The token is decoded before the CSR, so a bad token gets 403 even when the CSR is also bad.
  auto presented = read_presented_token(request["token"].get<std::string>());
  if (!presented) return refusal({403, "invalid enrollment token"});
  auto facts = inspect_csr(csr);
  if (!facts) return refusal({400, "invalid CSR: " + facts.error()});

  std::string ca_cert;
  // The CSR's SPKI fingerprint goes to redeem for the token's binding check. ca_cert is filled by
  // the callback just before it returns the certificate, so it is set whenever the callback
  // succeeded.
  auto issued = tokens.redeem(presented->nonce, presented->secret, facts->spki_fingerprint, now,
                              [&]() -> std::expected<std::string, Refusal> {
                                auto ca = load_ca(dir);
                                if (!ca) return std::unexpected(Refusal{500, ca.error()});
                                auto cert = sign_node_csr(csr, *ca, kNodeCertDays);
                                if (!cert) return std::unexpected(Refusal{400, "cannot sign CSR: " + cert.error()});
                                ca_cert = ca->cert_pem;
                                return *cert;
                              });
  if (!issued) return refusal(issued.error());

  nlohmann::ordered_json j;
  j["status"] = "success";
  j["message"] = "node enrolled";
  j["node_cert"] = *issued;
  j["ca_cert"] = ca_cert;
  return ApiReply{200, j.dump(), fmt::format("enrolled node {}", printable(facts->common_name))};
}

}  // namespace qvx::labhub
