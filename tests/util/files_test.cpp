/*
 * Checks the file and process helpers against a real temporary directory and real child processes.
 * replace_file must write the whole content with the requested mode, or keep the current mode when
 * asked. It must leave no extra files in the directory, and on failure it must leave the old
 * content in place. read_file reports errors as std::errc values. run_process returns the exit
 * status, the captured stdout and stderr, and an error string when the program cannot start.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/files.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace qvx::util;

namespace {
// Builds a per-process path under the system temp directory and wipes any leftover from an earlier
// run, so each test starts with an empty directory; for example, name "replace" with pid 42 gives
// "qvx-replace-42".
fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("qvx-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so results compare directly with values like 0600.
  return st.st_mode & 07777;
}
}  // namespace

TEST(Files, ReplaceWritesWholeFileWithModeAndNoLeftovers) {
  auto d = fresh_dir("replace");
  auto p = d / "node.key";
  ASSERT_TRUE(replace_file(p, "first", 0600));
  EXPECT_EQ(mode_of(p), 0600u);
  ::chmod(p.c_str(), 0640);
  // The 0640 set by chmod survives this rewrite, while the next call without the flag restores
  // 0600.
  ASSERT_TRUE(replace_file(p, "second", 0600, /*keep_existing_mode=*/true));
  EXPECT_EQ(*read_file(p), "second");
  EXPECT_EQ(mode_of(p), 0640u);
  ASSERT_TRUE(replace_file(p, "third", 0600));
  EXPECT_EQ(mode_of(p), 0600u);
  // A single entry after three replacements shows that no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  fs::remove_all(d);
}

TEST(Files, FailedReplaceLeavesTheOldFile) {
  auto d = fresh_dir("fail");
  auto p = d / "client.json";
  ASSERT_TRUE(replace_file(p, "old", 0600));
  // Root ignores directory permissions, so the read-only directory case only makes sense for other
  // users.
  if (::geteuid() != 0) {
    ::chmod(d.c_str(), 0500);
    EXPECT_FALSE(replace_file(p, "new", 0600));
    ::chmod(d.c_str(), 0700);
  }
  EXPECT_FALSE(replace_file(d / "missing" / "x", "new", 0600));
  EXPECT_EQ(*read_file(p), "old");
  auto err = read_file(d / "absent");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), std::errc::no_such_file_or_directory);
  fs::remove_all(d);
}

TEST(Process, CapturesStatusStreamsAndInput) {
  auto r = run_process({"sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  // A child that never reads its input: our write fails, the process lives on.
  auto deaf = run_process({"true"}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->status, 0);
  auto missing = run_process({"qvx-no-such-program"});
  ASSERT_FALSE(missing);
  // The message names the program, so callers can report which command failed to start.
  EXPECT_NE(missing.error().find("cannot run qvx-no-such-program"), std::string::npos);
}
