/*
 * Performs one blocking POST through the lazily loaded libcurl function table. The easy handle and
 * header list are held by unique_ptrs whose deleters call back into that table. All options go
 * through one helper that stops at the first failure, and the body is gathered by a write callback
 * capped at kMaxResponseBody. Setup failures and transfer failures come back as distinct
 * HttpFailure kinds.
 */
#include "client/enroll/http_post.hpp"

#include <memory>

#include "client/enroll/curl_library.hpp"

namespace qvx::client::enroll {
namespace {

// The deleters carry the table pointer because libcurl is reached only through the loaded function
// pointers, not linked symbols.
struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

// Called by libcurl for each received chunk. body.size() never exceeds kMaxResponseBody, so room
// cannot underflow.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::size_t n = size * count;
  std::size_t room = kMaxResponseBody - response->body.size();
  // Keep draining past the limit so the status line still counts; only the kept text is cut.
  if (n > room) response->body_truncated = true;
  response->body.append(data, std::min(n, room));
  // Returning n rather than the stored count tells libcurl every byte was taken, since returning
  // less would abort the transfer. With 1 MiB already kept, room is 0: nothing is appended and the
  // flag is set.
  return n;
}

}  // namespace

std::expected<HttpResponse, HttpError> http_post_json(const std::string& url, std::string_view json_body,
                                                      const HttpPostOptions& options) {
  auto client_error = [](std::string text) { return std::unexpected(HttpError{HttpFailure::client, std::move(text)}); };
  auto loaded = curl_library();
  if (!loaded) return client_error(loaded.error());
  const CurlLibrary* lib = *loaded;
  // The handle and header list are freed on every return path below.
  std::unique_ptr<CURL, EasyDeleter> easy(lib->easy_init(), EasyDeleter{lib});
  if (!easy) return client_error("cannot create a libcurl handle");
  std::unique_ptr<curl_slist, SlistDeleter> headers(lib->slist_append(nullptr, "Content-Type: application/json"),
                                                    SlistDeleter{lib});
  if (!headers) return client_error("out of memory");

  HttpResponse response;
  // It is zero-filled so an empty first character means libcurl left no detail. It must outlive
  // easy_perform.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  // Options that shape the request; a failure to set one means the client cannot be built.
  CURLcode set = CURLE_OK;
  // Once a setopt fails, the rest are skipped, so the code reported names the first failing
  // option. Each value keeps its own type (long, pointer) for the variadic setopt.
  auto opt = [&](CURLoption o, auto value) {
    if (set == CURLE_OK) set = lib->easy_setopt(c, o, value);
  };
  opt(CURLOPT_ERRORBUFFER, detail);
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, connect included, 20000 ms by default.
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_POST, 1L);
  // The size is given explicitly because a string_view need not be NUL-terminated. The body is not
  // copied, so json_body must stay alive through perform.
  opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  opt(CURLOPT_POSTFIELDS, json_body.data());
  opt(CURLOPT_WRITEFUNCTION, &collect);
  opt(CURLOPT_WRITEDATA, &response);
  opt(CURLOPT_SSL_VERIFYPEER, options.insecure_tls ? 0L : 1L);
  // 2 makes libcurl check that the certificate names the host; 0 with VERIFYPEER 0 accepts any
  // certificate.
  opt(CURLOPT_SSL_VERIFYHOST, options.insecure_tls ? 0L : 2L);
  if (set != CURLE_OK) return client_error(lib->easy_strerror(set));

  CURLcode rc = lib->easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = lib->easy_strerror(rc);
    // The error buffer often names the host or certificate problem behind the generic libcurl
    // text.
    if (detail[0] != '\0') text += std::string(": ") + detail;
    return std::unexpected(HttpError{HttpFailure::request, std::move(text)});
  }
  // A 4xx or 5xx reply is not a failure here; any reply that arrived comes back with its code for
  // the caller to judge.
  lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qvx::client::enroll
