#pragma once
// A temporary directory standing in for a host's root: tests write the sysfs and procfs files
// a probe reads. Removed with everything below it when the object goes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qvx::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvx-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class HostTree : public TempDir {
 public:
  // Writes `content` at the host path `abs` (creating parents).
  void file(std::string_view abs, std::string_view content) const {
    auto p = at(abs);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void dir(std::string_view abs) const { std::filesystem::create_directories(at(abs)); }
  std::filesystem::path at(std::string_view abs) const {
    return path() / std::filesystem::path(abs).relative_path();
  }

  // A network interface with a backing device (unless `device` is false).
  void interface(std::string_view name, std::string_view mac, std::string_view assign_type,
                 bool device = true) const {
    std::string base = "/sys/class/net/" + std::string(name);
    file(base + "/address", std::string(mac) + "\n");
    if (!assign_type.empty()) file(base + "/addr_assign_type", std::string(assign_type) + "\n");
    if (device) dir(base + "/device");
  }

  // A plausible physical desktop: DMI files, chassis 3, one Ethernet interface.
  void desktop(std::string_view uuid = "4c4c4544-0042-3510-8051-b7c04f4b4d32",
               std::string_view mac = "3c:ec:ef:12:34:56") const {
    file("/sys/class/dmi/id/product_uuid", std::string(uuid) + "\n");
    file("/sys/class/dmi/id/product_name", "OptiPlex 7090\n");
    file("/sys/class/dmi/id/bios_version", "1.2.3\n");
    file("/sys/class/dmi/id/board_vendor", "Dell Inc.\n");
    file("/sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
    file("/sys/class/dmi/id/chassis_type", "3\n");
    interface("eno1", mac, "0");
    dir("/sys/class/net");
  }
};

// Sets or unsets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// No TPM variable set, so a fixture root without /dev/tpm* selects nothing.
struct NoTctiEnv {
  ScopedEnv a{"TPM2TOOLS_TCTI", nullptr};
  ScopedEnv b{"TCTI", nullptr};
  ScopedEnv c{"TEST_TCTI", nullptr};
};

}  // namespace qvx::testing
