#include "client/serve/tun_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "bridge/relay_proto.hpp"
#include "client/relay_opener.hpp"
#include "client/tun/session.hpp"

namespace qvx::client {
namespace {

// A granted TUN relay: one sealed frame per packet in each direction.
class RelayPacketLink final : public PacketLink {
 public:
  explicit RelayPacketLink(bridge::RelayStream relay)
      : relay_(std::move(relay)), writer_(*relay_.stream, relay_.keys.send), reader_(*relay_.stream, relay_.keys.recv) {}

  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> packet) override {
    co_return co_await writer_.write(packet);
  }

  asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, std::string>> receive() override {
    // The reader keeps a partly read frame across a cancelled wait, so the pump may race this
    // against the device without losing packets.
    co_await reader_.wait();
    if (!reader_.ready()) co_return std::unexpected("cancelled");
    auto frame = reader_.take();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return std::nullopt;
    current_ = std::move(**frame);
    co_return std::span<const std::uint8_t>(current_);
  }

 private:
  bridge::RelayStream relay_;
  bridge::FrameWriter writer_;
  bridge::FrameReader reader_;
  std::vector<std::uint8_t> current_;
};

asio::awaitable<std::expected<std::unique_ptr<PacketLink>, std::string>> open_tun_link(quic::Connection connection) {
  HubStreams streams{std::move(connection)};
  bridge::RelayRequest request = bridge::tun_relay_request();
  std::string timeout_text = "hub did not answer the TUN request in time";
  auto relay = co_await bridge::open_relay(streams, std::move(request), std::move(timeout_text));
  if (!relay) co_return std::unexpected(relay.error().message());
  co_return std::make_unique<RelayPacketLink>(std::move(*relay));
}

TunRouting tun_routing(RoutingMode mode) {
  switch (mode) {
    case RoutingMode::split: return TunRouting::split;
    case RoutingMode::full: return TunRouting::full;
    case RoutingMode::off: break;
  }
  return TunRouting::off;
}

TunSettings tun_settings(const ClientConfig& config) {
  return TunSettings{tun_routing(config.routing_mode), config.split_routes, config.kill_switch};
}

}  // namespace

asio::awaitable<void> run_tun_session(quic::Connection connection, ClientConfig config,
                                      asio::ip::udp::endpoint hub) {
  // A plain function object around a plain coroutine: the connection handle lives in the
  // function object, which the session keeps until it ends.
  OpenTunRelay open = [connection]() { return open_tun_link(connection); };
  co_await tun_session(tun_settings(config), hub, std::move(open));
}

TunStarter tun_starter() {
  return [](ClientConfig config, quic::Connection connection, asio::ip::udp::endpoint hub) {
    // On the connection's strand, the pump reads and writes the relay stream in place.
    auto strand = connection.executor();
    asio::co_spawn(strand, run_tun_session(std::move(connection), std::move(config), hub), asio::detached);
  };
}

}  // namespace qvx::client
