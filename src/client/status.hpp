#pragma once
// The tunnel status that a running client publishes in status.json for `status` to read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace qvx::client {

struct ClientConfig;

struct ClientStatus {
  bool connected = false;
  std::string hub;
  std::optional<std::string> vid;
  std::optional<std::string> tier;
  std::uint64_t active_streams = 0;
  std::uint64_t total_streams = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> last_connected_unix;
  std::uint64_t updated_unix = 0;

  bool operator==(const ClientStatus&) const = default;
};

// Never fails: a missing, unreadable or malformed file reads as the default record.
ClientStatus load_status(const std::filesystem::path& dir);

// Replaces status.json through ".status.{pid}.tmp" and a rename, so readers never see a partial
// file. Callers treat publishing as best effort.
std::expected<void, std::error_code> save_status(const ClientStatus& status,
                                                 const std::filesystem::path& dir);

std::string status_json(const ClientStatus& status);  // pretty, no trailing newline

void touch_status(ClientStatus& status);

// The three changes the running client makes; each leaves the record ready to save.
void begin_serving(ClientStatus& status, const ClientConfig& config, const std::string& vid);
void set_connection_state(ClientStatus& status, bool connected, std::optional<std::string> error);
void set_stream_counters(ClientStatus& status, std::uint64_t active, std::uint64_t total);

}  // namespace qvx::client
