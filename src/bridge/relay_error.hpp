#pragma once
// Why a relay could not be opened: one of the hub's refusals (the status byte of its reply) or
// a transport failure carrying its text.
#include <cstdint>
#include <optional>
#include <string>

namespace qvx::bridge {

class RelayError {
 public:
  enum class Kind { AccessDenied, NotAllowed, Unreachable, Rejected, Busy, TunDisabled, Transport };

  // A refusal; for Transport use transport().
  explicit RelayError(Kind kind) : kind_(kind) {}
  static RelayError transport(std::string text) {
    RelayError e(Kind::Transport);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The carried text of a Transport error; empty for refusals.
  const std::string& transport_text() const { return text_; }

  // The display text: the refusal's message, or "relay transport error: {}".
  std::string message() const;

  friend bool operator==(const RelayError&, const RelayError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The meaning of a status byte from the hub: nullopt for 0 (granted), else the refusal.
// Unknown codes (7 to 255) count as AccessDenied.
std::optional<RelayError> relay_status_error(std::uint8_t status);

// The status byte a hub sends for a refusal (1 to 6); 1 for Transport, which has no code.
std::uint8_t relay_status_code(RelayError::Kind kind);

}  // namespace qvx::bridge
