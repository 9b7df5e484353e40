/*
 * Tests how a TPM transport is chosen. parse_tcti turns a configuration string into its full form,
 * adding a default host, port, device path or bus. select_tcti reads the TCTI environment
 * variables in priority order and otherwise probes device files under a host root, with every
 * error text compared exactly. The last test covers how tpm::nv_read_chunks splits an NV read into
 * pieces. Each test clears the ambient variables with NoTctiEnv first.
 */
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hardware/host_tree.hpp"
#include "hardware/tpm_detail.hpp"
#include "hardware/tpm_probe.hpp"

namespace qvx::hardware {
namespace {

using testing::HostTree;
using testing::NoTctiEnv;
using testing::ScopedEnv;

// Folds success and failure into one string, with errors prefixed by "error: ", so each
// expectation is a single EXPECT_EQ.
std::string selection(const std::filesystem::path& root) {
  auto s = select_tcti(root);
  return s ? *s : "error: " + s.error().text;
}

TEST(ParseTcti, NamesConfigurationsAndDefaults) {
  // std::nullopt marks a rejected string. Defaults are localhost and port 2321 for simulators,
  // /dev/tpm0 for device, and the Tabrmd bus name with the system bus for tabrmd. Rejections cover
  // a port over 65535, an empty port, an unknown key, a value with no key, an unknown or wrongly
  // cased name, and the empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mssim:host=127.0.0.1,port=2321", "mssim:host=127.0.0.1,port=2321"},
      {"swtpm:port=2400", "swtpm:host=localhost,port=2400"},
      {"swtpm:host=::1", "swtpm:host=::1,port=2321"},
      {"swtpm", "swtpm:host=localhost,port=2321"},
      {"mssim:", "mssim:host=localhost,port=2321"},
      {"device:/dev/tpmrm0", "device:/dev/tpmrm0"},
      {"device", "device:/dev/tpm0"},
      {"tabrmd:bus_type=session", "tabrmd:bus_name=com.intel.tss2.Tabrmd,bus_type=session"},
      {"tabrmd", "tabrmd:bus_name=com.intel.tss2.Tabrmd,bus_type=system"},
      {"tabrmd:bus_type=bogus", std::nullopt},
      {"swtpm:port=70000", std::nullopt},
      {"swtpm:port=", std::nullopt},
      {"swtpm:hots=x", std::nullopt},
      {"mssim:127.0.0.1", std::nullopt},
      {"libtpms", std::nullopt},
      {"", std::nullopt},
      {"Device:/dev/tpm0", std::nullopt},
  };
  // The input string is streamed with each failure so the failing case can be identified.
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_tcti(in), out) << in;
}

// A /dev/tpmrm0 file exists throughout, so each block shows whether a variable or the device probe
// decided the result.
TEST(SelectTcti, VariablesInOrderAndDeviceFilesNotLookedAt) {
  HostTree t;
  t.file("/dev/tpmrm0", "");
  NoTctiEnv clean;
  {
    // With both set, TCTI wins over TEST_TCTI, and the device file is ignored.
    ScopedEnv tcti("TCTI", "mssim:host=127.0.0.1,port=2321");
    ScopedEnv test("TEST_TCTI", "swtpm:host=10.0.0.1,port=1");
    EXPECT_EQ(selection(t.path()), "mssim:host=127.0.0.1,port=2321");
  }
  {
    ScopedEnv test("TEST_TCTI", "swtpm:host=10.0.0.1,port=1");
    EXPECT_EQ(selection(t.path()), "swtpm:host=10.0.0.1,port=1");
  }
  {
    // The first set variable decides even when it does not parse: the others are not read.
    ScopedEnv tools("TPM2TOOLS_TCTI", "libtpms:whatever");
    ScopedEnv tcti("TCTI", "mssim:host=127.0.0.1,port=2321");
    // TPM2TOOLS_TCTI is set but does not parse, so the result comes from the device probe even
    // though TCTI holds a valid value.
    EXPECT_EQ(selection(t.path()), "device:" + t.at("/dev/tpmrm0").string());
  }
}

// Device paths are reported under the given root. /dev/tpmrm0 is preferred over /dev/tpm0 when
// both exist.
TEST(SelectTcti, DeviceProbing) {
  NoTctiEnv clean;
  HostTree none;
  EXPECT_EQ(selection(none.path()),
            "error: no TPM TCTI: set TPM2TOOLS_TCTI or expose /dev/tpmrm0");

  HostTree both;
  both.file("/dev/tpmrm0", "");
  both.file("/dev/tpm0", "");
  EXPECT_EQ(selection(both.path()), "device:" + both.at("/dev/tpmrm0").string());

  HostTree raw;
  raw.file("/dev/tpm0", "");
  EXPECT_EQ(selection(raw.path()), "device:" + raw.at("/dev/tpm0").string());
}

TEST(SelectTcti, PresentButUnusableDevice) {
  NoTctiEnv clean;
  HostTree t;
  t.dir("/dev");
  // A socket exists but cannot be opened: "No such device or address".
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = t.at("/dev/tpmrm0").string();
  // sockaddr_un was zero-filled, so a strictly shorter path keeps its terminating NUL.
  ASSERT_LT(p.size(), sizeof addr.sun_path);
  std::copy(p.begin(), p.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The error names the full device path and carries the OS error text with its number.
  EXPECT_EQ(selection(t.path()), "error: TPM device " + p +
                                     " is present but unusable: No such device or address (os "
                                     "error 6)");
  ::close(fd);
}

TEST(SelectTcti, DeviceWithoutAccessGivesTheGroupAdvice) {
  NoTctiEnv clean;
  HostTree t;
  t.file("/dev/tpmrm0", "");
  auto dev = t.at("/dev/tpmrm0");
  // 0660 leaves the file group-readable, which the root branch relies on: the child drops to a uid
  // and gid that are neither owner nor group, so the zero "other" bits deny it.
  ASSERT_EQ(::chmod(dev.c_str(), 0660), 0);
  std::string expected = "error: TPM device " + dev.string() +
                         " exists but is not accessible (Permission denied (os error 13)). Run as "
                         "root or add your user to the 'tss' group: sudo usermod -aG tss $USER "
                         "(then log out and back in)";
  // For a non-root user, mode 0 alone causes EACCES (13) and the advice text.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dev.c_str(), 0), 0);
    EXPECT_EQ(selection(t.path()), expected);
    return;
  }
  // Root opens anything, so the selection runs in a child that has become "nobody" (not in the
  // file's group) and reports through a pipe.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  for (auto p = t.path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    if (!(st.st_mode & S_IXOTH)) GTEST_SKIP() << p << " is not searchable by other users";
  }
  ASSERT_EQ(::chmod(t.at("/dev").c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // Supplementary groups and the gid are dropped before setuid, because once the uid is no
    // longer root those calls would fail. Exit code 3 reports that the drop failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string out = selection(t.path());
    (void)!::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  // The read loop ends at EOF. That only happens once the child exits, because the parent closed
  // its own write end just before.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not drop to nobody";
  EXPECT_EQ(got, expected);
}

// The plan lambda turns the chunks into (offset, size) pairs. The chunk size is min(2048, max),
// and 2048 when the buffer size is unknown. For example, 2500 with max 1024 gives 1024, 1024 and
// 452, while size 0 gives no chunks.
TEST(NvChunks, ChunkSizeIsTheSmallerOf2048AndTheTpmBuffer) {
  auto plan = [](std::uint16_t size, std::optional<std::uint32_t> max) {
    std::vector<std::pair<int, int>> out;
    for (auto c : tpm::nv_read_chunks(size, max)) out.emplace_back(c.offset, c.size);
    return out;
  };
  using V = std::vector<std::pair<int, int>>;
  EXPECT_EQ(plan(1400, 2048), (V{{0, 1400}}));
  EXPECT_EQ(plan(2500, std::nullopt), (V{{0, 2048}, {2048, 452}}));
  EXPECT_EQ(plan(2500, 4096), (V{{0, 2048}, {2048, 452}}));
  EXPECT_EQ(plan(2500, 1024), (V{{0, 1024}, {1024, 1024}, {2048, 452}}));
  EXPECT_EQ(plan(2048, 1024), (V{{0, 1024}, {1024, 1024}}));
  EXPECT_EQ(plan(0, 1024), V{});
}

}  // namespace
}  // namespace qvx::hardware
