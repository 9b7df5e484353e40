/*
 * Reads, writes and updates the client status record kept as status.json in a directory. decode
 * parses the JSON and rejects the whole document if any field fails to decode, and load_status
 * turns that into the default record. status_json writes the fields in a fixed order, with null
 * for each absent optional. save_status writes a temp file named with the process id and renames
 * it over status.json. The setters change the in-memory record and stamp updated_unix, leaving
 * saving to the caller.
 */
#include "client/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/config.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qvx::client {
namespace fs = std::filesystem;
namespace {

std::optional<ClientStatus> decode(std::string_view bytes) {
  auto doc = util::json::parse(bytes);
  if (!doc) return std::nullopt;
  auto f = util::json::Fields::of(*doc, {"connected", "hub", "vid", "tier", "active_streams",
                                         "total_streams", "last_error", "last_connected_unix",
                                         "updated_unix"});
  if (!f) return std::nullopt;
  auto connected = f->boolean("connected");
  auto hub = f->string("hub");
  auto vid = f->opt_string("vid");
  auto tier = f->opt_string("tier");
  auto active = f->u64_or("active_streams", 0);
  auto total = f->u64_or("total_streams", 0);
  auto error = f->opt_string("last_error");
  auto last = f->opt_u64("last_connected_unix");
  auto updated = f->u64_or("updated_unix", 0);
  // One failed field rejects the whole document; no partial record is ever returned.
  if (!connected || !hub || !vid || !tier || !active || !total || !error || !last || !updated)
    return std::nullopt;
  return ClientStatus{*connected, *hub, *vid, *tier, *active, *total, *error, *last, *updated};
}

}  // namespace

ClientStatus load_status(const fs::path& dir) {
  auto bytes = util::read_file(dir / "status.json");
  // A missing or unreadable file gives the default record, the same as malformed content.
  if (!bytes) return {};
  return decode(*bytes).value_or(ClientStatus{});
}

std::string status_json(const ClientStatus& s) {
  using J = nlohmann::ordered_json;
  auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  J j;
  j["connected"] = s.connected;
  j["hub"] = s.hub;
  j["vid"] = opt(s.vid);
  j["tier"] = opt(s.tier);
  j["active_streams"] = s.active_streams;
  j["total_streams"] = s.total_streams;
  j["last_error"] = opt(s.last_error);
  j["last_connected_unix"] = opt(s.last_connected_unix);
  j["updated_unix"] = s.updated_unix;
  // Indent of 2, non-ASCII text kept as raw UTF-8, and invalid UTF-8 in a string replaced instead
  // of throwing.
  return j.dump(2, ' ', false, J::error_handler_t::replace);
}

std::expected<void, std::error_code> save_status(const ClientStatus& s, const fs::path& dir) {
  (void)util::create_dirs(dir);  // a failure shows up as the write's own error
  // The process id in the name keeps two processes writing to the same directory from sharing a
  // temp file.
  fs::path tmp = dir / fmt::format(".status.{}.tmp", ::getpid());
  if (auto w = util::write_file(tmp, status_json(s), 0666); !w) return w;
  (void)::chmod(tmp.c_str(), 0600);
  // rename replaces status.json in one step; on failure errno is returned and the temp file is
  // left in place.
  if (std::rename(tmp.c_str(), (dir / "status.json").c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

void touch_status(ClientStatus& s) { s.updated_unix = util::unix_now(); }

void begin_serving(ClientStatus& s, const ClientConfig& config, const std::string& vid) {
  // The record shows disconnected until set_connection_state reports a connection.
  s.connected = false;
  s.vid = vid;
  s.tier = config.tier;
  s.hub = config.hub_relay;
  touch_status(s);
}

void set_connection_state(ClientStatus& s, bool connected, std::optional<std::string> error) {
  s.connected = connected;
  s.last_error = std::move(error);
  // Only a connect moves last_connected_unix; a disconnect keeps the previous time.
  if (connected) s.last_connected_unix = util::unix_now();
  touch_status(s);
}

void set_stream_counters(ClientStatus& s, std::uint64_t active, std::uint64_t total) {
  s.active_streams = active;
  s.total_streams = total;
  touch_status(s);
}

}  // namespace qvx::client
