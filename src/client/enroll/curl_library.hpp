#pragma once
// libcurl, loaded the first time an enrollment needs it rather than at every start of the
// program: its dependency tree (TLS, Kerberos, LDAP, SSH, ...) costs about 12 ms of start-up
// that `status`, `run` and the other commands would pay for nothing.
#include <curl/curl.h>

#include <expected>
#include <string>

namespace qvx::client::enroll {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The process's libcurl, loaded and globally initialised once (thread-safe); the library stays
// loaded for the life of the process. Error: why it could not be loaded or initialised.
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace qvx::client::enroll
