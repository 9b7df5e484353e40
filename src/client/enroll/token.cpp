/*
 * Turns the operator's token argument into an EnrollToken and derives the relay endpoint from it.
 * The text is read from a file or taken inline, trimmed, stripped of trailing dots and
 * base64url-decoded. It is then parsed as JSON, either an object with named members or a
 * positional array in kMembers order. Both forms pass each value through assign, which converts it
 * to its field's type. The other helpers check expiry and CSR binding, and parse_port serves both
 * the QUORVEX_RELAY_PORT override and hub_mesh validation.
 */
#include "client/enroll/token.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include "client/enroll/base64url.hpp"
#include "util/console.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvx::client::enroll {
namespace json = util::json;
namespace {

using Value = json::Value;

// Member order of the record; the array form holds the values in this order too.
constexpr std::array<std::string_view, 9> kMembers = {"v",   "hub_mesh", "hub_api", "ca_fp", "secret",
                                                       "tenant", "exp", "nonce",   "bind_fp"};
// Required members, in the order a missing one is reported.
constexpr std::array<std::size_t, 7> kRequired = {0, 1, 2, 3, 4, 6, 7};
// With eight items required, tenant must still appear in the array form, though it may be null;
// only bind_fp can be left off.
constexpr std::size_t kArrayMinimum = 8;  // bind_fp may be left off the array form

bool is_integer(const Value& v) {
  // Judged by the number's text: 3 passes, 3.0 and 3e0 do not.
  return v.kind == Value::Kind::number && v.text.find_first_of(".eE") == std::string::npos;
}

std::expected<std::uint8_t, std::string> as_u8(const Value& v) {
  if (!is_integer(v))
    return std::unexpected(fmt::format("invalid type: {}, expected u8{}", json::describe(v), json::at(v.end)));
  unsigned out = 0;
  // from_chars into an unsigned type rejects a leading '-', so -1 fails here. 256 parses but is
  // refused by the range check.
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || p != v.text.data() + v.text.size() || out > 255)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8{}", v.text, json::at(v.end)));
  return static_cast<std::uint8_t>(out);
}

std::expected<std::optional<std::string>, std::string> as_opt_string(const Value& v) {
  // A null tenant or bind_fp is stored as empty, the same as an absent member.
  if (v.kind == Value::Kind::null) return std::optional<std::string>{};
  auto s = json::as_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Stores one member's value into the record; the index is its position in kMembers.
std::expected<void, std::string> assign(EnrollToken& t, std::size_t index, const Value& v) {
  // The one lambda serves every field: an error passes through unchanged, otherwise the converted
  // value is moved in.
  auto store = [](auto& field, auto converted) -> std::expected<void, std::string> {
    if (!converted) return std::unexpected(converted.error());
    field = std::move(*converted);
    return {};
  };
  switch (index) {
    case 0: return store(t.v, as_u8(v));
    case 1: return store(t.hub_mesh, json::as_string(v));
    case 2: return store(t.hub_api, json::as_string(v));
    case 3: return store(t.ca_fp, json::as_string(v));
    case 4: return store(t.secret, json::as_string(v));
    case 5: return store(t.tenant, as_opt_string(v));
    case 6: return store(t.exp, json::as_u64(v));
    case 7: return store(t.nonce, json::as_string(v));
    // Index 8, bind_fp: from_array stops before index 9 and from_object passes only indices found
    // in kMembers, so no other value reaches here.
    default: return store(t.bind_fp, as_opt_string(v));
  }
}

std::expected<EnrollToken, std::string> from_object(const Value& doc) {
  EnrollToken t;
  std::array<bool, kMembers.size()> seen{};
  // Document order, so a type error and a repeated key are reported where they occur.
  for (const auto& [key, value] : doc.members) {
    // A key not in kMembers leaves index at the end sentinel and is skipped, so unknown members
    // are ignored.
    std::size_t index = kMembers.size();
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (kMembers[i] == key) index = i;
    if (index == kMembers.size()) continue;
    // Unlike the response reader in enroll, a repeated token key is an error, not last-wins.
    if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`{}", key, json::at(value.end)));
    seen[index] = true;
    if (auto ok = assign(t, index, value); !ok) return std::unexpected(ok.error());
  }
  // Required members are checked only after the loop, so a type error earlier in the document is
  // reported before a missing field. tenant and bind_fp are optional.
  for (std::size_t i : kRequired)
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`{}", kMembers[i], json::at(doc.end)));
  return t;
}

std::expected<EnrollToken, std::string> from_array(const Value& doc) {
  auto invalid_length = [&](std::size_t n) {
    return std::unexpected(
        fmt::format("invalid length {}, expected struct EnrollToken with 9 elements{}", n, json::at(doc.end)));
  };
  EnrollToken t;
  // Items are converted before the length check. A 10-item array with a bad first item reports the
  // type error; a valid 10-item array ends in invalid length.
  for (std::size_t i = 0; i < doc.items.size() && i < kMembers.size(); ++i)
    if (auto ok = assign(t, i, doc.items[i]); !ok) return std::unexpected(ok.error());
  // Only 8 or 9 items pass, though the message always names 9.
  if (doc.items.size() < kArrayMinimum || doc.items.size() > kMembers.size())
    return invalid_length(doc.items.size());
  return t;
}

// IPv4 "a.b.c.d:port" or "[v6]:port" as written by a socket-address parser: the address and the
// port both strict. Returns the endpoint text with `port` in place of the written one.
std::optional<std::string> numeric_endpoint(std::string_view text, std::uint16_t port) {
  // The last colon separates the port, so "[::1]:9000" splits into "[::1]" and "9000".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view written = text.substr(colon + 1);
  // The port must be all digits here, so "+80" takes the hostname path even though parse_port
  // allows '+'.
  bool digits = !written.empty() && written.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || !parse_port(written)) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  // Bracketed IPv6 is re-rendered by inet_ntop: "[0:0:0:0:0:0:0:1]:9000" becomes "[::1]:8890" with
  // the default port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port);
  }
  std::string h(host);
  in_addr a4{};
  // inet_pton for IPv4 accepts only four dotted decimal parts, so "10.1:80" is not numeric and
  // falls through to the hostname path.
  if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return std::nullopt;
  ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

}  // namespace

std::string read_token_text(std::string_view argument) {
  // An empty argument skips the file read and yields an empty token.
  if (!argument.empty()) {
    auto content = util::read_file(std::filesystem::path(std::string(argument)));
    // An unreadable file or non-UTF-8 content falls back to the argument text itself.
    if (content && util::is_valid_utf8(*content)) return std::string(util::trim(*content));
  }
  return std::string(util::trim(argument));
}

std::string_view token_working_copy(std::string_view token_text) {
  std::string_view w = util::trim(token_text);
  while (!w.empty() && w.back() == '.') w.remove_suffix(1);
  return w;
}

std::expected<EnrollToken, std::string> parse_token_payload(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind == Value::Kind::object) return from_object(*doc);
  if (doc->kind == Value::Kind::array) return from_array(*doc);
  return std::unexpected(
      fmt::format("invalid type: {}, expected struct EnrollToken{}", json::describe(*doc), json::at(doc->end)));
}

std::expected<EnrollToken, std::string> decode_enroll_token(std::string_view token_text) {
  auto bytes = decode_base64url(token_working_copy(token_text));
  if (!bytes) return std::unexpected("invalid enrollment token encoding: " + bytes.error());
  // The decoded bytes are viewed as characters for the JSON parser. The view lives only as long as
  // bytes in this call.
  std::string_view payload(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto token = parse_token_payload(payload);
  if (!token) return std::unexpected("invalid enrollment token payload: " + token.error());
  return token;
}

std::expected<void, std::string> check_token_expiry(const EnrollToken& token, std::uint64_t now) {
  // At exp itself the token is already expired: with exp 1000, now 1000 fails.
  if (now >= token.exp) return std::unexpected(fmt::format("enrollment token expired at {} (now {})", token.exp, now));
  return {};
}

std::expected<void, std::string> check_csr_binding(const EnrollToken& token,
                                                   std::string_view local_spki_fingerprint,
                                                   const std::filesystem::path& csr_path) {
  // A token without bind_fp may be redeemed with any CSR.
  if (!token.bind_fp) return {};
  // Case-sensitive: an upper-case bind_fp never matches the lower-case local fingerprint.
  if (*token.bind_fp != local_spki_fingerprint) {
    return std::unexpected(fmt::format(
        "this token is bound to a different CSR (token {}, local {}) — regenerate the token with --bind-csr {}",
        util::short_id(*token.bind_fp), util::short_id(local_spki_fingerprint), csr_path.string()));
  }
  util::print_out("[Client] token is bound to this CSR ✓\n");
  return {};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one '+' is stripped; "++80" then fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  // from_chars into uint16_t reports out of range for 65536. "0" yields port 0 and "00080" yields
  // 80.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return port;
}

std::uint16_t relay_port() {
  const char* env = std::getenv("QUORVEX_RELAY_PORT");
  if (!env) return kDefaultRelayPort;
  // An unset or invalid value falls back silently: QUORVEX_RELAY_PORT=70000 gives 8890.
  return parse_port(env).value_or(kDefaultRelayPort);
}

std::expected<std::string, std::string> relay_endpoint(std::string_view hub_mesh, std::uint16_t port) {
  std::string_view text = util::trim(hub_mesh);
  if (text.empty()) return std::unexpected(std::string("token has an empty hub_mesh"));
  // Numeric addresses are tried first so they come back in canonical form.
  if (auto numeric = numeric_endpoint(text, port)) return *numeric;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("hub_mesh '{}' is not host:port", text));
  if (!parse_port(text.substr(colon + 1)))
    return std::unexpected(fmt::format("hub_mesh '{}' has an invalid port", text));
  // The host text is kept as written and only the port is replaced: "mesh-hub:443" becomes
  // "mesh-hub:8890". "+443" is accepted here, unlike in the numeric forms.
  return fmt::format("{}:{}", text.substr(0, colon), port);
}

}  // namespace qvx::client::enroll
