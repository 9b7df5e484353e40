/*
 * Serves the enroll API over HTTPS with the hub's dashboard certificate. Dashboard::bind splits
 * the ADDR:PORT option and builds an HttpsDashboard, whose constructor loads the certificate and
 * key and registers the enroll POST route. It then binds the socket, so the port is fixed before
 * run() starts listening. Each enroll request goes to handle_enroll with the current time, and the
 * reply's log line is printed to stderr.
 */
#include "labhub/dashboard.hpp"

#include <httplib.h>

#include <charconv>
#include <fmt/format.h>

#include "labhub/enroll_api.hpp"
#include "labhub/token_store.hpp"
#include "util/console.hpp"
#include "util/time.hpp"

namespace qvx::labhub {
namespace {

// A CSR and a token fit in a few kilobytes; anything far larger is not an enrollment.
constexpr std::size_t kMaxRequestBody = 64 * 1024;

class HttpsDashboard final : public Dashboard {
 public:
  // The server loads the certificate and key files here; a load failure is reported only later, by
  // bind through is_valid.
  HttpsDashboard(const HubDir& dir, std::string host)
      : dir_(dir),
        tokens_(dir),
        host_(std::move(host)),
        server_(dir.dashboard_cert().c_str(), dir.dashboard_key().c_str()) {
    // Bodies larger than kMaxRequestBody are refused by the server before the handler runs.
    server_.set_payload_max_length(kMaxRequestBody);
    // The handler captures this, so the dashboard object must outlive the server's serving.
    server_.Post(std::string(kEnrollPath), [this](const httplib::Request& req, httplib::Response& res) {
      ApiReply reply = handle_enroll(dir_, tokens_, req.body, util::unix_now());
      util::print_err(fmt::format("[labhub] {}\n", reply.log));
      res.status = reply.http_status;
      res.set_content(reply.body, "application/json");
    });
  }

  std::expected<void, std::string> bind(std::uint16_t port) {
    if (!server_.is_valid()) return std::unexpected(std::string("cannot load the dashboard certificate and key"));
    // Port 0 asks the system for a free port; the chosen one is stored so port() and url() report
    // the real port.
    if (port == 0) {
      int chosen = server_.bind_to_any_port(host_);
      if (chosen <= 0) return std::unexpected(fmt::format("cannot listen on {}:0", host_));
      port_ = static_cast<std::uint16_t>(chosen);
    } else {
      if (!server_.bind_to_port(host_, port)) return std::unexpected(fmt::format("cannot listen on {}:{}", host_, port));
      port_ = port;
    }
    return {};
  }

  std::uint16_t port() const override { return port_; }
  std::string url() const override {
    bool v6 = host_.find(':') != std::string::npos;
    return fmt::format("https://{}{}{}:{}", v6 ? "[" : "", host_, v6 ? "]" : "", port_);
  }
  bool run() override { return server_.listen_after_bind(); }
  void stop() override { server_.stop(); }

 private:
  HubDir dir_;
  TokenStore tokens_;
  std::string host_;
  httplib::SSLServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace

std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(const std::string& text) {
  // Splitting at the last colon turns "[::1]:8443" into host "[::1]", whose brackets are then
  // stripped to "::1". A colon at position 0 means there is no host and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::unexpected(fmt::format("'{}' is not ADDR:PORT", text));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port_text(text.data() + colon + 1, text.size() - colon - 1);
  std::uint16_t port = 0;
  // from_chars into uint16_t rejects values above 65535 as out of range, so "host:70000" fails.
  // "host:" and "host:80a" fail on the empty and trailing-text checks. Port 0 is accepted.
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size())
    return std::unexpected(fmt::format("'{}' has an invalid port", text));
  return std::pair{host, port};
}

std::expected<std::unique_ptr<Dashboard>, std::string> Dashboard::bind(const HubDir& dir,
                                                                      const DashboardOptions& options) {
  auto hp = split_host_port(options.api);
  if (!hp) return std::unexpected(hp.error());
  auto d = std::make_unique<HttpsDashboard>(dir, hp->first);
  if (auto ok = d->bind(hp->second); !ok) return std::unexpected(ok.error());
  return d;
}

}  // namespace qvx::labhub
