#include "client/enroll/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace qvx::client::enroll {
namespace {

// The runtime names of the libcurl builds Debian ships (OpenSSL flavour first).
constexpr const char* kSonames[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};

template <class F>
bool bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

std::expected<CurlLibrary, std::string> load() {
  void* handle = nullptr;
  std::string why;
  for (const char* soname : kSonames) {
    handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    if (why.empty()) why = ::dlerror();
  }
  if (!handle) return std::unexpected("libcurl is not available: " + why);
  CurlLibrary lib{};
  bool ok = bind(handle, "curl_global_init", lib.global_init) && bind(handle, "curl_easy_init", lib.easy_init) &&
            bind(handle, "curl_easy_cleanup", lib.easy_cleanup) && bind(handle, "curl_easy_setopt", lib.easy_setopt) &&
            bind(handle, "curl_easy_perform", lib.easy_perform) && bind(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
            bind(handle, "curl_easy_strerror", lib.easy_strerror) &&
            bind(handle, "curl_slist_append", lib.slist_append) &&
            bind(handle, "curl_slist_free_all", lib.slist_free_all);
  if (!ok) return std::unexpected(std::string("libcurl is incomplete: ") + ::dlerror());
  // curl_global_init is not thread-safe; it runs here, once, under the call_once below.
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected("libcurl initialisation failed");
  return lib;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static std::once_flag once;
  static std::expected<CurlLibrary, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] { loaded = load(); });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace qvx::client::enroll
