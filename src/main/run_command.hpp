#pragma once
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

#include "client/config.hpp"
#include "main/cli.hpp"

namespace qvx::cli {

// The effective configuration of `run`: the loaded record with the command-line overrides laid
// over it in memory. Nothing is written.
client::ClientConfig apply_run_overrides(client::ClientConfig config, const Run& run);

// `run`: compose the configuration, handle the tray options, then serve the tunnel.
asio::awaitable<int> run_command(Run run, std::filesystem::path dir);

}  // namespace qvx::cli
