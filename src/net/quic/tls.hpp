#pragma once
// The one seam to GnuTLS: credentials shared by an endpoint, and the TLS session of one
// connection configured for QUIC through ngtcp2's crypto helper. The peer is always verified.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/config.hpp"

namespace qvx::quic::detail {

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};
struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};

// Our chain and key plus the anchors that the peer's chain must reach. Shared read-only by
// every connection of an endpoint.
class TlsContext {
 public:
  // Fails with a readable text when a PEM block does not parse or no anchor is given.
  static std::expected<std::shared_ptr<TlsContext>, std::string> create(const Credentials& creds,
                                                                        std::string alpn);
  gnutls_certificate_credentials_t credentials() const { return cred_.get(); }
  const std::string& alpn() const { return alpn_; }

 private:
  std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter> cred_;
  std::string alpn_;
};

class TlsSession {
 public:
  // `ref` must outlive the session: ngtcp2's helper finds the connection through it.
  static std::expected<TlsSession, std::string> client(const TlsContext& ctx,
                                                       ngtcp2_crypto_conn_ref* ref,
                                                       const std::string& server_name);
  static std::expected<TlsSession, std::string> server(const TlsContext& ctx,
                                                       ngtcp2_crypto_conn_ref* ref);

  gnutls_session_t native() const { return session_.get(); }
  // The peer's certificates in DER, end-entity first; empty when it presented none.
  std::vector<std::vector<std::uint8_t>> peer_chain() const;
  // True when the negotiated application protocol is exactly `alpn`.
  bool alpn_is(std::string_view alpn) const;
  // A readable reason after the TLS stack refused the handshake; `alert` is the TLS alert
  // that ngtcp2 recorded (0 when none).
  std::string failure_text(std::uint8_t alert) const;

 private:
  std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter> session_;
  // GnuTLS keeps a pointer to the name to verify, so the text lives at a fixed address.
  std::unique_ptr<std::string> server_name_;
};

// The name of a TLS alert that a peer sent, for close reasons ("bad certificate", ...).
std::string alert_text(std::uint8_t alert);

}  // namespace qvx::quic::detail
