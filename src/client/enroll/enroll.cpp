/*
 * Runs one enrollment from token text to saved configuration. It decodes and checks the token,
 * prepares the node identity through the injected IdentityOps, and POSTs the CSR with the
 * untouched token text to the hub. It then accepts only a 2xx reply whose status is "success",
 * checks the returned CA against the token's pin, matches and installs the certificate, and
 * records the relay endpoint and tier in the config. Each step returns an expected and enroll
 * stops at the first error, so certificates and config are written only after the pin and key
 * checks pass. enroll_and_report turns the result into console lines and an exit status.
 */
#include "client/enroll/enroll.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/config.hpp"
#include "client/enroll/ca_pin.hpp"
#include "client/enroll/http_post.hpp"
#include "client/enroll/http_status.hpp"
#include "client/enroll/token.hpp"
#include "util/console.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qvx::client::enroll {
namespace {

using Value = util::json::Value;

// The member as a JSON value reader sees it: the last occurrence of a repeated key wins.
const Value* member(const Value& doc, std::string_view key) {
  // Every member is scanned instead of returning at the first match, so for
  // {"status":"fail","status":"success"} the later value is the one returned.
  const Value* found = nullptr;
  for (const auto& [k, v] : doc.members)
    if (k == key) found = &v;
  return found;
}

std::string string_member_or(const Value& doc, std::string_view key, std::string dflt) {
  const Value* v = member(doc, key);
  // A member of another kind, such as a number, yields the default just as an absent one does.
  return v && v->kind == Value::Kind::string ? v->text : std::move(dflt);
}

std::string enroll_request_body(const std::string& csr_pem, const std::string& token_text) {
  nlohmann::ordered_json body;
  body["csr"] = csr_pem;
  body["token"] = token_text;
  // Compact output with the replace handler: invalid UTF-8 in the CSR or token text becomes U+FFFD
  // instead of throwing. ordered_json keeps "csr" before "token" in the body.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The response body as a JSON value; a cut or unparseable body counts as an empty object.
Value response_document(const HttpResponse& response) {
  Value empty;
  empty.kind = Value::Kind::object;
  // A body cut at the read limit is never parsed, so an oversized reply reaches check_acceptance
  // as an empty object and is refused with "unknown error".
  if (response.body_truncated) return empty;
  auto doc = util::json::parse(response.body);
  return doc ? std::move(*doc) : empty;
}

std::expected<void, std::string> check_acceptance(const HttpResponse& response, const Value& doc) {
  // Both conditions must hold: a 201 with status "success" is accepted, but a 409 with the same
  // body is not. A top-level array is refused whatever its status.
  bool accepted = response.status >= 200 && response.status <= 299 && doc.kind == Value::Kind::object &&
                  string_member_or(doc, "status", "") == "success";
  // Only the exact string "success" proceeds; a missing or non-string status is a refusal.
  if (accepted) return {};
  // A non-object document has no message member to show.
  std::string message = doc.kind == Value::Kind::object ? string_member_or(doc, "message", "unknown error")
                                                        : "unknown error";
  // For a 403 whose message is "token used", this reads "enrollment DENIED (HTTP 403 Forbidden):
  // token used".
  return std::unexpected(fmt::format("enrollment DENIED (HTTP {}): {}", status_with_reason(response.status), message));
}

std::expected<void, std::string> check_ca_pin(const EnrollToken& token, const std::string& ca_pem) {
  // Only the first PEM block is hashed, so a chain in ca_cert is pinned by its leading
  // certificate.
  auto der = first_pem_block_der(ca_pem);
  if (!der) return std::unexpected("hub returned an unparseable CA cert: " + der.error());
  std::string actual = sha256_hex(*der);
  // Plain string comparison: sha256_hex yields lower case, so a pin written in upper-case hex
  // never matches.
  if (actual != token.ca_fp) {
    return std::unexpected(fmt::format(
        "CA FINGERPRINT MISMATCH: token pins {}, hub returned {} — refusing (possible CA substitution)", token.ca_fp,
        actual));
  }
  util::print_out(fmt::format("[Client] CA fingerprint verified ({}…)\n", util::short_id(token.ca_fp)));
  return {};
}

std::expected<void, std::string> save_enrollment(const std::filesystem::path& dir, const std::string& relay,
                                                 const std::string& tier) {
  // The existing config is loaded and only hub_relay and tier are overwritten, so its other
  // settings survive a re-enrollment.
  auto config = load_config(dir);
  if (!config) return std::unexpected(config.error());
  config->hub_relay = relay;
  config->tier = tier;
  return save_config(*config);
}

}  // namespace

std::expected<EnrollOutcome, std::string> enroll(const EnrollOptions& options, const IdentityOps& identity) {
  const std::filesystem::path& dir = options.state_dir;

  // This text, not the decoded record, is sent to the hub later, so the hub receives the token
  // exactly as read and trimmed.
  std::string token_text = read_token_text(options.token_argument);
  auto token = decode_enroll_token(token_text);
  if (!token) return std::unexpected(token.error());
  // Expiry is checked against the wall clock before any identity or network work.
  if (auto fresh = check_token_expiry(*token, util::unix_now()); !fresh) return std::unexpected(fresh.error());

  // The base URL is used as given: no trimming, a trailing '/' stays.
  const std::string& base_url = options.hub_api ? *options.hub_api : token->hub_api;

  // This runs after token decoding, so a bad token is reported first even in an enrolled
  // directory. force skips the check, and the install step writes the three files again.
  if (!options.force && identity.is_enrolled(dir))
    return std::unexpected(
        std::string("a client certificate already exists in this directory — pass --force to re-enroll"));

  auto id = identity.prepare_identity(dir);
  if (!id) return std::unexpected(id.error());
  util::print_out(fmt::format("[Client] identity {}… (tier {})\n", util::short_id(id->vid), id->tier));

  // The binding is checked before any network traffic. The node.csr path appears only in the error
  // text, naming the CSR to bind a new token to.
  if (auto bound = check_csr_binding(*token, id->spki_fingerprint, dir / "node.csr"); !bound)
    return std::unexpected(bound.error());

  auto response = http_post_json(base_url + std::string(kEnrollPath), enroll_request_body(id->csr_pem, token_text),
                                 HttpPostOptions{.insecure_tls = options.insecure_tls});
  if (!response) {
    const auto& e = response.error();
    // A client failure means the request was never sent. A request failure means it was sent but
    // no response arrived.
    return std::unexpected(e.kind == HttpFailure::client ? "HTTP client error: " + e.text
                                                         : "enrollment request failed: " + e.text);
  }

  Value doc = response_document(*response);
  if (auto accepted = check_acceptance(*response, doc); !accepted) return std::unexpected(accepted.error());
  // A missing or non-string node_cert or ca_cert is read as an empty string and left for the
  // checks below to judge.
  std::string node_cert = string_member_or(doc, "node_cert", "");
  std::string ca_cert = string_member_or(doc, "ca_cert", "");

  if (auto pinned = check_ca_pin(*token, ca_cert); !pinned) return std::unexpected(pinned.error());

  auto key = identity.read_node_key(dir);
  if (!key) return std::unexpected(key.error());
  // The key match runs before install, so a certificate for some other key is never written.
  if (auto pair = identity.check_certificate_matches_key(node_cert, *key); !pair) return std::unexpected(pair.error());
  if (auto installed = identity.install_node_certificate(dir, node_cert, *key, ca_cert); !installed)
    return std::unexpected(installed.error());

  // The relay host always comes from the token's hub_mesh, even when options.hub_api replaced the
  // API URL. The port comes from QUORVEX_RELAY_PORT or 8890.
  auto relay = relay_endpoint(token->hub_mesh, relay_port());
  if (!relay) return std::unexpected(relay.error());
  // The config is saved last, so a failed enrollment leaves hub_relay and tier as they were.
  if (auto saved = save_enrollment(dir, *relay, id->tier); !saved) return std::unexpected(saved.error());
  util::print_out(fmt::format("[Client] enrolled. relay endpoint: {}\n", *relay));

  return EnrollOutcome{.vid = id->vid, .tier = id->tier, .relay_endpoint = *relay, .tenant = token->tenant};
}

int enroll_and_report(const EnrollOptions& options, const IdentityOps& identity) {
  auto outcome = enroll(options, identity);
  if (!outcome) {
    util::print_err(fmt::format("Enrollment failed: {}\n", outcome.error()));
    return 1;
  }
  util::print_out(fmt::format("Enrolled. VID {}, tier {}, relay {}\n", util::short_id(outcome->vid), outcome->tier,
                              outcome->relay_endpoint));
  if (outcome->tenant) util::print_out(fmt::format("Tenant: {}\n", *outcome->tenant));
  return 0;
}

}  // namespace qvx::client::enroll
