#pragma once
// A system library loaded when it is first needed rather than at program start, for the
// dependencies only some commands use. Loaded libraries stay for the life of the process.
#include <expected>
#include <initializer_list>
#include <string>

namespace qvx::util {

class SharedLibrary {
 public:
  // The first of `sonames` that loads (all symbols resolved now). Error: the loader's reason for
  // the first name.
  static std::expected<SharedLibrary, std::string> open(std::initializer_list<const char*> sonames);

  // Points `slot` at the function `name`; false (with `missing()` naming it) when absent.
  template <class F>
  bool bind(const char* name, F& slot) {
    slot = reinterpret_cast<F>(symbol(name));
    if (!slot && missing_.empty()) missing_ = name;
    return slot != nullptr;
  }
  // The first function bind() did not find, or empty.
  const std::string& missing() const { return missing_; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;
  void* handle_;
  std::string missing_;
};

}  // namespace qvx::util
