/*
 * Renders a CloseReason as one line, worded by its kind and by which side closed.
 */
#include "net/quic/close_reason.hpp"

#include <fmt/format.h>

namespace qvx::quic {

std::string CloseReason::text() const {
  const char* who = by_peer ? "by peer" : "locally";
  switch (kind) {
    case CloseKind::Application:
      // For example, by_peer, code 0 and reason "client-stop" give "closed by peer: code 0
      // (client-stop)".
      return reason.empty() ? fmt::format("closed {}: code {}", who, code)
                            : fmt::format("closed {}: code {} ({})", who, code, reason);
    case CloseKind::Transport:
      return reason.empty() ? fmt::format("transport error {} {}", code, who)
                            : fmt::format("transport error {} {}: {}", code, who, reason);
    case CloseKind::HandshakeFailed:
      // For a failed handshake the reason already holds the complete readable text.
      return reason;
    case CloseKind::HandshakeTimeout:
      return "handshake timed out";
    case CloseKind::IdleTimeout:
      return "idle timeout";
  }
  // Reached only for a kind value outside the enumerators.
  return reason;
}

}  // namespace qvx::quic
