#include "main/run_command.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/serve/supervisor.hpp"
#include "client/serve/tun_relay.hpp"
#include "client/serve/watch.hpp"
#include "util/console.hpp"

namespace qvx::cli {
namespace {
// There is no tray on Linux; this is the reason every tray request reports.
constexpr const char* kTrayDetail = "tray is Windows-only";
}  // namespace

client::ClientConfig apply_run_overrides(client::ClientConfig c, const Run& run) {
  if (run.hub) c.hub_relay = *run.hub;
  if (run.socks) c.socks_addr = *run.socks;
  if (run.server_name) c.server_name = *run.server_name;
  if (run.tun) c.routing_mode = client::parse_routing_mode(*run.tun);
  if (!run.route.empty()) c.split_routes = run.route;
  if (run.kill_switch) c.kill_switch = true;
  return c;
}

asio::awaitable<int> run_command(Run run, std::filesystem::path dir) {
  auto loaded = client::load_config(dir);
  if (!loaded) {
    util::print_err(loaded.error() + "\n");
    co_return 1;
  }
  client::ClientConfig config = apply_run_overrides(std::move(*loaded), run);
  if (config.routing_mode == client::RoutingMode::split && config.split_routes.empty()) {
    util::print_err("--tun split needs at least one --route <CIDR>\n");
    co_return 1;
  }
  if (run.tray) util::print_err(fmt::format("Tray unavailable: {}. Continuing without it.\n", kTrayDetail));
  if (run.tray_smoke_ms > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(run.tray_smoke_ms));
    co_await timer.async_wait(asio::use_awaitable);
    util::print_err(fmt::format("Tray smoke failed: {}\n", kTrayDetail));
    co_return 1;
  }
  // Nothing on Linux sends on these; they exist so the supervisor's stop and rebind paths
  // have their sources, and dropping the senders closes both once the supervisor is done.
  auto [stop_tx, stop_rx] = client::Watch<bool>::make(false);
  auto [net_tx, net_rx] = client::Watch<std::uint64_t>::make(0);
  auto result = co_await client::run_supervisor(std::move(config), stop_rx, net_rx, client::tun_starter());
  stop_tx.close();
  net_tx.close();
  if (!result) {
    util::print_err(fmt::format("Client failed: {}\n", result.error()));
    co_return 1;
  }
  co_return 0;
}

}  // namespace qvx::cli
