#pragma once
// The one HTTPS request of an enrollment, on libcurl. No libcurl type leaves this seam.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qvx::client::enroll {

struct HttpPostOptions {
  // Turns every server-certificate check off (self-signed and mismatched names accepted).
  bool insecure_tls = false;
  std::chrono::milliseconds time_limit{20000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The body outgrew the reading limit and was cut; a cut body is never parsed.
  bool body_truncated = false;
};

enum class HttpFailure { client, request };

struct HttpError {
  HttpFailure kind;  // client: the client could not be set up; request: no response
  std::string text;
};

// Largest response body kept; a dashboard answer is a few kilobytes of PEM.
inline constexpr std::size_t kMaxResponseBody = 1 << 20;

// POSTs `json_body` with "Content-Type: application/json" to `url` and reads the whole answer.
// Only http and https are spoken and redirects are not followed: the URL comes from the token,
// so it must not reach other schemes (file, ftp, ...) or be sent elsewhere by the server.
std::expected<HttpResponse, HttpError> http_post_json(const std::string& url, std::string_view json_body,
                                                      const HttpPostOptions& options);

}  // namespace qvx::client::enroll
