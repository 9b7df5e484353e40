/*
 * Builds endpoints from a bound UDP socket and forwards their operations to the EndpointCore's
 * strand. Each factory first creates the TLS context, then makes the core and posts its start so
 * the receive loop begins on the strand. The connect, rebind and close calls run small coroutines
 * there through co_spawn, with every argument taken by value so the coroutine frame owns it.
 * Destroying an endpoint, or move-assigning over one, posts a close with code 0 to the core it
 * held. bind_udp_socket parses host and port text, resolves it for binding and keeps the first
 * address that opens and binds.
 */
#include "net/quic/endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>

#include "net/quic/endpoint_core.hpp"

namespace qvx::quic {
namespace {

// Splits "host:port" / "[v6]:port".
std::expected<std::pair<std::string, std::string>, std::string> split_host_port(std::string_view text) {
  // These views point into `text`; they are copied into strings only when the split succeeds.
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // For "[::1]:0", close is 4 and text[5] is ':', giving host "::1" and port "0". "[::1]" alone
    // fails because close + 1 equals the size.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected("invalid address");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Refuses texts such as ":4433" or "[]:0", where one side of the split is empty.
  if (host.empty() || port.empty()) return std::unexpected("invalid address");
  return std::pair{std::string(host), std::string(port)};
}


// Coroutines handed to co_spawn are plain functions: their parameters are copied into the frame
// the ordinary way (lambda captures of non-trivial types are miscompiled by GCC 12 here).
using ConnResult = std::expected<std::shared_ptr<detail::ConnCore>, std::string>;

asio::awaitable<ConnResult> connect_on_strand(std::shared_ptr<detail::EndpointCore> core,
                                              asio::ip::udp::endpoint peer, std::string name) {
  // These checks run on the endpoint's strand, where close also runs, so a close cannot interleave
  // between the checks and the creation of the connection.
  if (core->is_server()) co_return std::unexpected("not a client endpoint");
  if (core->closed()) co_return std::unexpected("endpoint is closed");
  sockaddr_storage storage{};
  // ngtcp2_addr only points at an address, so the peer's sockaddr is copied into storage that
  // lives for this call.
  std::memcpy(&storage, peer.data(), peer.size());
  ngtcp2_addr remote{reinterpret_cast<ngtcp2_sockaddr*>(&storage),
                     static_cast<ngtcp2_socklen>(peer.size())};
  auto conn = detail::ConnCore::make_client(core, remote, name);
  // Writing right after creation sends the first handshake packets from within connect. Awaiting
  // Connection::handshake then only waits for the result.
  if (conn) (*conn)->write();
  co_return conn;
}

asio::awaitable<std::expected<void, std::string>> rebind_on_strand(
    std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<asio::ip::udp::socket> socket) {
  // The socket reaches this coroutine through a shared_ptr and is moved out of it into the core
  // here.
  co_return core->rebind(std::move(*socket));
}

asio::awaitable<void> close_on_strand(std::shared_ptr<detail::EndpointCore> core, std::uint64_t code,
                                      std::string reason) {
  core->close(code, reason);
  co_return;
}

}  // namespace

std::expected<asio::ip::udp::socket, std::string> bind_udp_socket(const asio::any_io_executor& ex,
                                                                  std::string_view address) {
  auto hp = split_host_port(address);
  if (!hp) return std::unexpected(hp.error());
  asio::ip::udp::resolver resolver(ex);
  std::error_code ec;
  // The passive flag asks the resolver for addresses suited to binding, not to connecting.
  auto results = resolver.resolve(hp->first, hp->second, asio::ip::udp::resolver::passive, ec);
  if (ec) return std::unexpected(ec.message());
  std::string last = "no address";
  // Each resolved entry is tried in turn. If none binds, the message of the last failure is
  // returned, or "no address" when resolution produced no entries.
  for (const auto& entry : results) {
    asio::ip::udp::socket socket(ex);
    socket.open(entry.endpoint().protocol(), ec);
    if (!ec) socket.bind(entry.endpoint(), ec);
    if (!ec) return socket;
    last = ec.message();
  }
  return std::unexpected(last);
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
// The core this endpoint held is closed before the other's core is taken, just as the destructor
// would do. Self-assignment is skipped so an endpoint never closes its own live core.
Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    // The lambda holds its own copy of the core pointer, keeping the old core alive until the
    // posted close runs, even after core_ is replaced.
    if (core_) asio::post(core_->strand(), [core = core_] { core->close(0, {}); });
    core_ = std::move(other.core_);
  }
  return *this;
}

Endpoint::~Endpoint() {
  // A moved-from endpoint has a null core_ and closes nothing. Because the core's close returns
  // early when already closed, this post adds nothing after an explicit close.
  if (core_) asio::post(core_->strand(), [core = core_] { core->close(0, {}); });
}

std::expected<Endpoint, std::string> Endpoint::client(asio::ip::udp::socket socket,
                                                      ClientConfig config) {
  auto tls = detail::TlsContext::create(config.credentials, std::move(config.alpn));
  if (!tls) return std::unexpected(tls.error());
  auto core = std::make_shared<detail::EndpointCore>(std::move(socket), false, std::move(*tls),
                                                     config.transport);
  // start is posted rather than called, so the receive loop is spawned from the strand; the
  // endpoint may be returned before it runs.
  asio::post(core->strand(), [core] { core->start(); });
  return Endpoint(std::move(core));
}

std::expected<Endpoint, std::string> Endpoint::server(asio::ip::udp::socket socket,
                                                      ServerConfig config) {
  // Only the chain is checked here; a chain given without a key is then refused by
  // TlsContext::create.
  if (config.credentials.chain_pem.empty()) return std::unexpected("a server needs a certificate chain");
  auto tls = detail::TlsContext::create(config.credentials, std::move(config.alpn));
  if (!tls) return std::unexpected(tls.error());
  auto core = std::make_shared<detail::EndpointCore>(std::move(socket), true, std::move(*tls),
                                                     config.transport);
  asio::post(core->strand(), [core] { core->start(); });
  return Endpoint(std::move(core));
}

asio::awaitable<std::expected<Connection, std::string>> Endpoint::connect(
    asio::ip::udp::endpoint peer, std::string server_name) {
  auto r = co_await asio::co_spawn(core_->strand(), connect_on_strand(core_, peer, std::move(server_name)),
                                   asio::use_awaitable);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

asio::awaitable<std::expected<Connection, std::error_code>> Endpoint::accept() {
  auto r = co_await asio::co_spawn(core_->strand(), core_->accept(), asio::use_awaitable);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

asio::awaitable<std::expected<void, std::string>> Endpoint::rebind(asio::ip::udp::socket socket) {
  // The socket is wrapped in a shared_ptr so that the coroutine argument can carry it to the
  // strand.
  co_return co_await asio::co_spawn(
      core_->strand(), rebind_on_strand(core_, std::make_shared<asio::ip::udp::socket>(std::move(socket))),
      asio::use_awaitable);
}

asio::awaitable<void> Endpoint::close(std::uint64_t code, std::string reason) {
  co_await asio::co_spawn(core_->strand(), close_on_strand(core_, code, std::move(reason)),
                          asio::use_awaitable);
}

// Reads the core's mutex-guarded copy of the address, so no trip to the strand is needed.
asio::ip::udp::endpoint Endpoint::local_endpoint() const { return core_->local_endpoint(); }

}  // namespace qvx::quic
