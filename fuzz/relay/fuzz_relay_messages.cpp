// The relay's small message parsers: the request JSON the hub decodes (which must re-encode
// and decode to the same request), the request encoder on arbitrary host bytes, and the
// status reply as the client reads it from a sealed frame.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <string>

#include "bridge/frame.hpp"
#include "bridge/open_relay.hpp"
#include "bridge/relay_request.hpp"
#include "net/memory_pipe.hpp"
#include "util/text.hpp"

namespace {

using namespace qvx;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The hub's request decoder: anything it accepts is a request the client could have sent.
  if (auto req = bridge::decode_relay_request(text)) {
    auto encoded = bridge::encode_relay_request(*req);
    check(encoded.has_value());
    auto again = bridge::decode_relay_request(*encoded);
    check(again.has_value() && *again == *req);
  }

  // The encoder: any UTF-8 host encodes, and the hub reads back exactly that host.
  bridge::RelayRequest raw{std::string(text), static_cast<std::uint16_t>(size * 251),
                           size % 2 ? bridge::RelayMode::tun : bridge::RelayMode::tcp};
  auto encoded = bridge::encode_relay_request(raw);
  check(encoded.has_value() == util::is_valid_utf8(text));
  if (encoded) {
    check(encoded->find('\n') == std::string::npos);
    auto back = bridge::decode_relay_request(*encoded);
    check(back.has_value() && *back == raw);
  }

  // The status reply: the input is the plaintext of the hub's first frame.
  static const std::array<std::uint8_t, 32> secret{1};
  auto client = bridge::derive_relay_keys(secret);
  auto hub = bridge::derive_hub_relay_keys(secret);
  asio::io_context io;
  auto [w, r] = net::make_memory_pipe(io.get_executor(), std::size_t{1} << 20);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::span<const std::uint8_t> plaintext(data, std::min(size, bridge::max_frame_plaintext));
        check((co_await bridge::write_frame(*w, hub.send, plaintext)).has_value());
        auto status = co_await bridge::read_relay_status(*r, client.recv, "timeout",
                                                         std::chrono::seconds(5));
        if (plaintext.empty()) {
          check(!status && status.error().transport_text() == "empty relay status");
        } else if (plaintext[0] == 0) {
          check(status.has_value());
        } else {
          check(!status && status.error() == *bridge::relay_status_error(plaintext[0]));
        }
        check(r->buffered() == 0);
      },
      [](std::exception_ptr e) { check(!e); });
  io.run();
  return 0;
}
