#include "client/enroll/curl_library.hpp"

#include "util/shared_library.hpp"

namespace qvx::client::enroll {
namespace {

std::expected<CurlLibrary, std::string> load() {
  // The runtime names of the libcurl builds Debian ships (OpenSSL flavour first).
  auto lib = util::SharedLibrary::open({"libcurl.so.4", "libcurl-gnutls.so.4"});
  if (!lib) return std::unexpected("libcurl is not available: " + lib.error());
  CurlLibrary api{};
  bool ok = lib->bind("curl_global_init", api.global_init) && lib->bind("curl_easy_init", api.easy_init) &&
            lib->bind("curl_easy_cleanup", api.easy_cleanup) && lib->bind("curl_easy_setopt", api.easy_setopt) &&
            lib->bind("curl_easy_perform", api.easy_perform) && lib->bind("curl_easy_getinfo", api.easy_getinfo) &&
            lib->bind("curl_easy_strerror", api.easy_strerror) &&
            lib->bind("curl_slist_append", api.slist_append) && lib->bind("curl_slist_free_all", api.slist_free_all);
  if (!ok) return std::unexpected("libcurl lacks " + lib->missing());
  // curl_global_init is not thread-safe; it runs here, once, in the static initialisation below.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected("libcurl initialisation failed");
  return api;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  // A function-local static: initialised once, thread-safely, on first use.
  static const std::expected<CurlLibrary, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace qvx::client::enroll
