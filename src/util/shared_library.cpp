#include "util/shared_library.hpp"

#include <dlfcn.h>

namespace qvx::util {

std::expected<SharedLibrary, std::string> SharedLibrary::open(std::initializer_list<const char*> sonames) {
  std::string why;
  for (const char* soname : sonames) {
    // RTLD_LOCAL: nothing else in the process binds to its symbols by accident.
    if (void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(handle);
    if (why.empty()) why = ::dlerror();
  }
  return std::unexpected(why);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace qvx::util
