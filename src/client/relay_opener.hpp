#pragma once
// The hub connection as the relay protocol's stream opener.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <system_error>

#include "net/quic/connection.hpp"
#include "net/quic/stream.hpp"

namespace qvx::client {

struct HubStreams {
  quic::Connection connection;
  asio::awaitable<std::expected<std::shared_ptr<quic::Stream>, std::error_code>> open_bidi_stream() {
    return connection.open_stream();
  }
};

}  // namespace qvx::client
