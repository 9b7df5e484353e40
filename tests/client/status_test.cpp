/*
 * Tests the client status record. load_status is lenient and returns a default ClientStatus for
 * any unreadable or malformed file. save_status writes status.json with mode 0600 by replacing it
 * through a rename. begin_serving and set_connection_state change selected fields of an existing
 * record in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/config.hpp"
#include "client/status.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace qvx::client;
using qvx::testing::TempDir;

// Any defect, whether a duplicate key, a negative counter, trailing text or invalid JSON, yields
// the whole default record, never a partly filled one.
TEST(Status, LenientLoadTable) {
  struct Case { const char* body; bool connected; const char* hub; };
  const Case cases[] = {
      {R"({"connected":true,"hub":"10.0.0.1:8890"})", true, "10.0.0.1:8890"},
      {R"({"connected":true})", false, ""},  // missing hub: the default record
      {R"({"connected":true,"hub":"h","hub":"h"})", false, ""},
      {R"({"connected":true,"hub":"h","active_streams":-1})", false, ""},
      {R"({"connected":true,"hub":"h"} x)", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    ASSERT_TRUE(qvx::util::write_file(d / "status.json", c.body, 0600));
    auto s = load_status(d.path());
    EXPECT_EQ(s.connected, c.connected) << c.body;
    EXPECT_EQ(s.hub, c.hub) << c.body;
    EXPECT_EQ(s.total_streams, 0u);
    EXPECT_FALSE(s.last_connected_unix);
  }
  // A missing file also gives the default record.
  TempDir empty;
  EXPECT_EQ(load_status(empty.path()), ClientStatus{});
}

TEST(Status, SaveReplacesByRenameWithMode0600) {
  TempDir d;
  ClientStatus s;
  s.connected = true;
  s.hub = "10.0.0.1:8890";
  s.vid = std::string(64, 'a');
  s.last_connected_unix = 1700000000;
  ASSERT_TRUE(save_status(s, d.path()));
  auto text = *qvx::util::read_file(d / "status.json");
  EXPECT_TRUE(text.starts_with("{\n  \"connected\": true,"));
  EXPECT_TRUE(text.ends_with("\n}"));
  struct stat st {};
  ::stat((d / "status.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry shows the temporary file used for the rename is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1) << "no temporary file left";
  EXPECT_EQ(load_status(d.path()), s);
}

TEST(Status, UpdatesFollowTheirRules) {
  ClientStatus s;
  s.last_error = "old";
  s.total_streams = 9;
  ClientConfig c;
  c.hub_relay = "1.2.3.4:5";
  c.tier = "SILVER";
  // begin_serving takes hub and tier from the config and stamps updated_unix, leaving counters
  // such as total_streams unchanged.
  begin_serving(s, c, "vid");
  EXPECT_EQ(s.hub, "1.2.3.4:5");
  EXPECT_EQ(s.tier, "SILVER");
  EXPECT_EQ(s.total_streams, 9u) << "other fields keep the previous file's values";
  EXPECT_GT(s.updated_unix, 0u);

  set_connection_state(s, true, std::nullopt);
  ASSERT_TRUE(s.last_connected_unix);
  auto connected_at = *s.last_connected_unix;
  // Disconnecting keeps the last connection time. A null error clears last_error, and a message
  // replaces it.
  set_connection_state(s, false, std::nullopt);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.last_connected_unix, connected_at);
  set_connection_state(s, false, "handshake timed out");
  EXPECT_EQ(s.last_error, "handshake timed out");
}

TEST(Status, SaveIntoUnwritableDirectoryChangesNothing) {
  TempDir d;
  // The target is a regular file, so nothing can be created inside it. Its contents must survive
  // the failed save.
  auto file_as_dir = d / "file";
  ASSERT_TRUE(qvx::util::write_file(file_as_dir, "x", 0600));
  EXPECT_FALSE(save_status(ClientStatus{}, file_as_dir));
  EXPECT_EQ(*qvx::util::read_file(file_as_dir), "x");
}
