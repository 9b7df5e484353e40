#pragma once
// Why a connection ended, as its owner reads it after the fact.
#include <cstdint>
#include <string>

namespace qvx::quic {

enum class CloseKind {
  Application,       // an application close: `code` and `reason` as the closing side sent them
  Transport,         // a transport error (protocol violation, internal error, stateless reset)
  HandshakeFailed,   // TLS refused the peer or was refused: certificate, name or ALPN
  HandshakeTimeout,  // the transport gave up establishing the connection
  IdleTimeout,       // nothing arrived for the negotiated idle timeout
};

struct CloseReason {
  CloseKind kind = CloseKind::Application;
  bool by_peer = false;     // the other side closed (we received its CONNECTION_CLOSE)
  std::uint64_t code = 0;   // application or transport error code
  std::string reason;       // the peer's reason text, or our own readable description

  // One line for logs and status: "closed by peer: code 0 (client-stop)", "idle timeout", ...
  std::string text() const;
};

}  // namespace qvx::quic
