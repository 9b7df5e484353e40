/*
 * Each path is built from the tag, the pid and a process-wide atomic counter, for example
 * qvx-t-1234-0 and then qvx-t-1234-1. This keeps separate instances and processes apart. Any
 * leftover at that path is cleared first. The destructor uses the error_code overload, so it
 * cannot throw, and deleting the copy operations leaves exactly one owner to remove the directory.
 */
#pragma once
// A fresh directory under the system temp dir, removed when the test ends.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace qvx::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t") {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qvx-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qvx::testing
