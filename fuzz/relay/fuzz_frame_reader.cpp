// Feeds arbitrary bytes to the frame reader, delivered in arbitrary pieces, and checks that it
// ends in exactly one of its outcomes with a known text. A second mode seals plaintexts taken
// from the input, appends the rest as raw bytes, and checks that every sealed frame comes back
// unchanged before the reader reaches the tail.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "bridge/frame.hpp"
#include "bridge/relay_keys.hpp"
#include "net/memory_pipe.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace qvx;

bool known_error(std::string_view e) {
  for (std::string_view prefix : {"relay frame header: ", "relay frame body: ",
                                  "relay frame length out of range: "})
    if (e.starts_with(prefix)) return true;
  return e == "relay frame failed authentication";
}

void check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> feed(net::MemoryStream& w, Bytes wire, std::size_t piece) {
  for (std::size_t i = 0; i < wire.size(); i += piece) {
    const std::size_t n = std::min(piece, wire.size() - i);
    check((co_await w.write(std::span(wire).subspan(i, n))).has_value());
  }
  (void)co_await w.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const std::size_t piece = (mode & 0x3F) == 0 ? 65536 : (mode & 0x3F);

  static const std::array<std::uint8_t, 32> secret{};
  auto client = bridge::derive_relay_keys(secret);
  auto hub = bridge::derive_hub_relay_keys(secret);

  asio::io_context io;
  auto [w, r] = net::make_memory_pipe(io.get_executor(), std::size_t{1} << 22);

  std::vector<Bytes> sealed;  // plaintexts expected back, in order (second mode)
  Bytes wire;
  if (mode & 0x80) {
    // Records: one length byte (scaled) and that many plaintext bytes; the rest is raw tail.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [sw, sr] = net::make_memory_pipe(io.get_executor(), std::size_t{1} << 22);
          std::size_t pos = 0;
          while (pos < in.size() && sealed.size() < 8 && (in[pos] & 0x80) == 0) {
            const std::size_t n = std::min<std::size_t>(in[pos] * 3u, in.size() - pos - 1);
            sealed.emplace_back(in.begin() + pos + 1, in.begin() + pos + 1 + n);
            check((co_await bridge::write_frame(*sw, hub.send, sealed.back())).has_value());
            pos += 1 + n;
          }
          wire.resize(sr->buffered());
          std::size_t got = 0;
          while (got < wire.size()) got += *co_await sr->read_some(std::span(wire).subspan(got));
          wire.insert(wire.end(), in.begin() + pos, in.end());
        },
        [](std::exception_ptr e) { check(!e); });
    io.run();
    io.restart();
  } else {
    wire.assign(in.begin(), in.end());
  }

  std::size_t frames = 0;
  asio::co_spawn(io, feed(*w, std::move(wire), piece), [](std::exception_ptr e) { check(!e); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bridge::FrameReader reader(*r, client.recv);
        for (;;) {
          auto f = co_await reader.read();
          if (!f) {
            check(known_error(f.error()));
            check(frames >= sealed.size());
            break;
          }
          if (!f->has_value()) break;
          check((*f)->size() <= bridge::max_frame_plaintext);
          if (frames < sealed.size()) check(**f == sealed[frames]);
          ++frames;
        }
      },
      [](std::exception_ptr e) { check(!e); });
  io.run();
  return 0;
}
