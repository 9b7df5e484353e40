/*
 * Maps the hub's relay status byte to a RelayError and back, and renders each error as display
 * text. relay_status_error and relay_status_code are inverses for the six refusal kinds. Transport
 * has no byte of its own and reads back as AccessDenied through code 1.
 */
#include "bridge/relay_error.hpp"

namespace qvx::bridge {

std::string RelayError::message() const {
  // Every refusal kind returns a fixed text; only Transport leaves the switch to append its
  // carried text.
  switch (kind_) {
    case Kind::AccessDenied:
      return "access denied by the hub (revoked or unauthorized)";
    case Kind::NotAllowed:
      return "destination not in the hub relay allowlist";
    case Kind::Unreachable:
      return "hub could not reach the destination";
    case Kind::Rejected:
      return "relay request rejected";
    case Kind::Busy:
      return "relay busy";
    case Kind::TunDisabled:
      return "hub has the transparent-TUN gateway disabled";
    case Kind::Transport:
      break;
  }
  return "relay transport error: " + text_;
}

std::optional<RelayError> relay_status_error(std::uint8_t status) {
  using K = RelayError::Kind;
  switch (status) {
    case 0:
      return std::nullopt;
    case 2:
      return RelayError(K::Unreachable);
    case 3:
      return RelayError(K::Rejected);
    case 4:
      return RelayError(K::NotAllowed);
    case 5:
      return RelayError(K::Busy);
    case 6:
      return RelayError(K::TunDisabled);
    default:  // 1, and every code this client does not know
      return RelayError(K::AccessDenied);
  }
}

std::uint8_t relay_status_code(RelayError::Kind kind) {
  using K = RelayError::Kind;
  switch (kind) {
    case K::Unreachable:
      return 2;
    case K::Rejected:
      return 3;
    case K::NotAllowed:
      return 4;
    case K::Busy:
      return 5;
    case K::TunDisabled:
      return 6;
    case K::AccessDenied:
    case K::Transport:
      break;
  }
  // Example: AccessDenied gives 1, and relay_status_error(1) gives AccessDenied again.
  return 1;
}

}  // namespace qvx::bridge
