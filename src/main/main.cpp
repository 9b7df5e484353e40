// quorvex-client: parse the command line, run one command on the async runtime, exit.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <signal.h>

#include <filesystem>

#include "client/config.hpp"
#include "main/cli.hpp"
#include "main/commands.hpp"
#include "main/run_command.hpp"
#include "util/console.hpp"

namespace {

using namespace qvx;

std::filesystem::path state_dir(const std::optional<std::string>& dir) {
  return dir ? std::filesystem::path(*dir) : client::resolve_client_dir();
}

asio::awaitable<int> dispatch(cli::Command command) {
  struct Visitor {
    asio::awaitable<int> operator()(cli::Csr c) { co_return cli::csr_command(state_dir(c.dir)); }
    asio::awaitable<int> operator()(cli::Enroll e) {
      co_return cli::enroll_command(state_dir(e.dir), e.token, e.hub_api, e.insecure_tls, e.force);
    }
    asio::awaitable<int> operator()(cli::Run r) {
      auto dir = state_dir(r.dir);
      co_return co_await cli::run_command(std::move(r), std::move(dir));
    }
    asio::awaitable<int> operator()(cli::Status s) { co_return cli::status_command(state_dir(s.dir), s.json); }
    asio::awaitable<int> operator()(cli::Fingerprint f) { co_return cli::fingerprint_command(state_dir(f.dir)); }
    asio::awaitable<int> operator()(cli::Service) {
      util::print_err(
          "The service commands are Windows-only. On Linux use the systemd user unit:\n"
          "  packaging/client/quorvex-client.service (systemctl --user enable --now quorvex-client)\n");
      co_return 2;
    }
  };
  co_return co_await std::visit(Visitor{}, std::move(command));
}

}  // namespace

int main(int argc, char** argv) {
  // Peers and child processes may close their end at any time; that is an error value on the
  // write, never a reason to die.
  ::signal(SIGPIPE, SIG_IGN);

  auto parsed = cli::parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;

  // Run by this thread alone (other threads only post to it): handlers posted from within skip
  // the shared queue and its lock.
  asio::io_context runtime(1);
  int status = 1;
  // The command's end is the process's end: a TUN session still pumping is dropped with the
  // runtime (its kill switch and routes are removed as it is destroyed), not waited for.
  asio::co_spawn(asio::make_strand(runtime), dispatch(std::get<cli::Command>(std::move(parsed))),
                 [&](std::exception_ptr failure, int result) {
                   status = result;
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       util::print_err(std::string("Client failed: ") + e.what() + "\n");
                       status = 1;
                     }
                   }
                   runtime.stop();
                 });
  // One runtime thread. The relay path is a chain of hand-offs between strands (socket, frame
  // codec, QUIC connection); on the few cores a client has, moving those between threads costs
  // more in wake-ups than it gains (measured: about half the throughput with two threads).
  runtime.run();
  return status;
}
