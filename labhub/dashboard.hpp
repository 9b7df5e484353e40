#pragma once
// The dashboard side of `serve`: HTTPS with the self-signed dashboard certificate, the enroll
// API on it. Runs on its own threads until stopped.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "labhub/hub_dir.hpp"

namespace qvx::labhub {

struct DashboardOptions {
  std::string api = "127.0.0.1:8443";  // ADDR:PORT, [v6]:PORT; port 0 picks a free one
};

class Dashboard {
 public:
  // Binds the listening socket; the port is known when this returns.
  static std::expected<std::unique_ptr<Dashboard>, std::string> bind(const HubDir& dir, const DashboardOptions& options);
  virtual ~Dashboard() = default;

  virtual std::uint16_t port() const = 0;
  virtual std::string url() const = 0;  // https://ADDR:PORT
  // Serves until stop(); returns false when the server failed.
  virtual bool run() = 0;
  virtual void stop() = 0;
};

// Splits "ADDR:PORT" / "[v6]:PORT"; the error names the text.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(const std::string& text);

}  // namespace qvx::labhub
