/*
 * Sets up GnuTLS for QUIC: a shared context holding credentials, trust anchors and one ALPN
 * identifier, plus per-connection client or server sessions configured through ngtcp2's GnuTLS
 * support. Both kinds of session use the same TLS 1.3-only priority string and store the conn ref
 * that ngtcp2 uses to find its connection. Both also require the single ALPN and have GnuTLS
 * verify the peer's certificate against the context's anchors. After the handshake, peer_chain,
 * alpn_is and failure_text read results back from the session, and setup errors come back as text
 * naming the failed call.
 */
#include "net/quic/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace qvx::quic::detail {
namespace {

// TLS 1.3 only, with the cipher suites QUIC permits (no CCM-8); middlebox compatibility mode
// has no place in QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

gnutls_datum_t datum(std::string_view s) {
  // Nothing is copied: the datum points at s's bytes and is valid only while they live. The
  // const_cast is there because gnutls_datum_t holds a non-const pointer.
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

bool is_ip_literal(const std::string& name) {
  // Sixteen bytes hold either result: 4 for IPv4 and 16 for IPv6.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::expected<TlsSession, std::string> fail(const char* call, int rv) {
  // Produces text such as "gnutls_init: " followed by GnuTLS's message for rv.
  return std::unexpected(fmt::format("{}: {}", call, gnutls_strerror(rv)));
}

}  // namespace

std::expected<std::shared_ptr<TlsContext>, std::string> TlsContext::create(const Credentials& creds,
                                                                          std::string alpn) {
  // 255 is the limit because TLS encodes a protocol name's length in a single byte.
  if (alpn.empty() || alpn.size() > 255) return std::unexpected("ALPN identifier must be 1-255 bytes");
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
    return std::unexpected(fmt::format("cannot allocate TLS credentials: {}", gnutls_strerror(rv)));
  }
  auto ctx = std::make_shared<TlsContext>();
  // ctx takes the handle before any check that can fail, so every later return leaves it with ctx.
  ctx->cred_.reset(raw);
  ctx->alpn_ = std::move(alpn);

  auto chain = datum(creds.chain_pem);
  auto key = datum(creds.key_pem);
  // A client may go without an identity (the server then refuses it); a half-given one is an error.
  if (creds.chain_pem.empty() != creds.key_pem.empty()) {
    return std::unexpected("certificate chain and key must be given together");
  }
  if (!creds.chain_pem.empty()) {
    if (int rv = gnutls_certificate_set_x509_key_mem2(raw, &chain, &key, GNUTLS_X509_FMT_PEM,
                                                      nullptr, 0);
        rv < 0) {
      return std::unexpected(fmt::format("certificate chain or key rejected: {}", gnutls_strerror(rv)));
    }
  }
  auto anchors = datum(creds.anchors_pem);
  // The return value is the number of certificates loaded, so 0 means the PEM held none and is
  // refused as well.
  int n = gnutls_certificate_set_x509_trust_mem(raw, &anchors, GNUTLS_X509_FMT_PEM);
  if (n < 0) return std::unexpected(fmt::format("trust anchors rejected: {}", gnutls_strerror(n)));
  if (n == 0) return std::unexpected("no trust anchor given");
  return ctx;
}

std::expected<TlsSession, std::string> TlsSession::client(const TlsContext& ctx,
                                                          ngtcp2_crypto_conn_ref* ref,
                                                          const std::string& server_name) {
  gnutls_session_t raw = nullptr;
  // QUIC carries no EndOfEarlyData message, so GnuTLS is told not to expect one.
  if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    return fail("gnutls_init", rv);
  }
  TlsSession s;
  s.session_.reset(raw);
  if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) {
    return std::unexpected("cannot configure the TLS session for QUIC");
  }
  if (int rv = gnutls_priority_set_direct(raw, kPriority, nullptr); rv < 0) {
    return fail("gnutls_priority_set_direct", rv);
  }
  // ngtcp2's crypto callbacks read this pointer back to reach the connection, so ref must outlive
  // the session.
  gnutls_session_set_ptr(raw, ref);
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, ctx.credentials()); rv < 0) {
    return fail("gnutls_credentials_set", rv);
  }
  auto alpn = datum(ctx.alpn());
  // Exactly one protocol, the context's ALPN, is offered.
  if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
    return fail("gnutls_alpn_set_protocols", rv);
  }
  // SNI carries DNS names only; the certificate check covers IP literals as well.
  if (!is_ip_literal(server_name)) {
    if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        rv < 0) {
      return fail("gnutls_server_name_set", rv);
    }
  }
  // Chain to one of our anchors, validity period, and a name match against `server_name`.
  s.server_name_ = std::make_unique<std::string>(server_name);
  // server_name_ lives on the heap, so the C string handed to GnuTLS keeps its address when the
  // TlsSession is moved out on return.
  gnutls_session_set_verify_cert(raw, s.server_name_->c_str(), 0);
  return s;
}

std::expected<TlsSession, std::string> TlsSession::server(const TlsContext& ctx,
                                                          ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
    return fail("gnutls_init", rv);
  }
  TlsSession s;
  s.session_.reset(raw);
  if (int rv = gnutls_priority_set_direct(raw, kPriority, nullptr); rv < 0) {
    return fail("gnutls_priority_set_direct", rv);
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) {
    return std::unexpected("cannot configure the TLS session for QUIC");
  }
  gnutls_session_set_ptr(raw, ref);
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, ctx.credentials()); rv < 0) {
    return fail("gnutls_credentials_set", rv);
  }
  auto alpn = datum(ctx.alpn());
  // Mandatory: a client offering anything else gets no_application_protocol.
  if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1,
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv < 0) {
    return fail("gnutls_alpn_set_protocols", rv);
  }
  // Mutual TLS: a client without a certificate chaining to our anchors is refused.
  gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
  // No list of acceptable CAs in the request: a client then presents its certificate whatever
  // signed it, and a foreign one is refused as such ("unknown CA") rather than as missing.
  gnutls_certificate_send_x509_rdn_sequence(raw, 1);
  // No name is given here, so a client certificate is checked against the anchors without any name
  // match.
  gnutls_session_set_verify_cert(raw, nullptr, 0);
  return s;
}

std::vector<std::vector<std::uint8_t>> TlsSession::peer_chain() const {
  std::vector<std::vector<std::uint8_t>> out;
  // Returns an empty chain when the peer's certificate is not X.509.
  if (gnutls_certificate_type_get2(session_.get(), GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_.get(), &n);
  for (unsigned i = 0; certs != nullptr && i < n; ++i) {
    // Each certificate is copied out of memory that GnuTLS owns, in the order GnuTLS lists them.
    out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  return out;
}

bool TlsSession::alpn_is(std::string_view alpn) const {
  gnutls_datum_t got{};
  // A nonzero result means no protocol was selected, for example before the handshake, and counts
  // as no match.
  if (gnutls_alpn_get_selected_protocol(session_.get(), &got) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(got.data), got.size) == alpn;
}

std::string TlsSession::failure_text(std::uint8_t alert) const {
  // A certificate verification failure takes precedence over the alert, and is described with
  // GnuTLS's status text with trailing spaces and newlines trimmed.
  unsigned status = gnutls_session_get_verify_cert_status(session_.get());
  if (status != 0) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string text(reinterpret_cast<const char*>(out.data), out.size);
      // GnuTLS allocates the printed text, so it is copied into a std::string first and then
      // freed.
      gnutls_free(out.data);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
      return "peer certificate rejected: " + text;
    }
    return "peer certificate rejected";
  }
  // An alert of 0 gets the generic text without an alert name.
  if (alert != 0) return fmt::format("TLS handshake failed ({})", alert_text(alert));
  return "TLS handshake failed";
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // Alert numbers GnuTLS cannot name fall back to "TLS alert N".
  return name != nullptr ? std::string(name) : fmt::format("TLS alert {}", alert);
}

}  // namespace qvx::quic::detail
