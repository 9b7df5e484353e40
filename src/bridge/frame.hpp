#pragma once
// Sealed relay frames: a 4-byte big-endian length L, a 12-byte random nonce, the AES-256-GCM
// ciphertext and its 16-byte tag, with L = 12 + plaintext length + 16. Every byte of a relay
// stream after the key exchange travels in these frames, in both directions.
#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/aes_gcm.hpp"
#include "net/byte_stream.hpp"

namespace qvx::bridge {

inline constexpr std::size_t max_frame_plaintext = 65536;
inline constexpr std::uint32_t min_frame_length = 12 + 16;                             // 28
inline constexpr std::uint32_t max_frame_length = min_frame_length + max_frame_plaintext;  // 65564

// One frame read: its plaintext (possibly empty), or nullopt when the stream ended cleanly
// before the first byte of a frame; or the error text.
using FrameResult = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;

// Seals `plaintext` under a fresh random nonce and writes the whole frame: length, nonce, then
// ciphertext and tag in one write. Errors: "relay frame too large ({} > {})" (nothing written),
// "relay frame header: {}", "relay frame nonce: {}", "relay frame body: {}". Frames of one
// direction must not be written concurrently.
asio::awaitable<std::expected<void, std::string>> write_frame(net::ByteStream& out,
                                                              crypto::AesGcmSealer& key,
                                                              std::span<const std::uint8_t> plaintext);

// Writes the frames of one direction of one stream, reusing one buffer for every frame (it grows
// to the largest frame written, at most 65552 bytes): the form for pumps that write many
// frames. Same behaviour and errors as write_frame; writes must not overlap.
class FrameWriter {
 public:
  FrameWriter(net::ByteStream& out, crypto::AesGcmSealer& key) : out_(out), key_(key) {}

  asio::awaitable<std::expected<void, std::string>> write(std::span<const std::uint8_t> plaintext);

 private:
  net::ByteStream& out_;
  crypto::AesGcmSealer& key_;
  std::unique_ptr<std::uint8_t[]> body_;
  std::size_t capacity_ = 0;
};

// Reads frames from one stream with one key. The reader keeps the bytes of a frame in progress
// (and a completed frame not yet taken) between calls, so waiting for a frame may be raced
// against other work and cancelled without losing anything:
//
//   auto r = co_await (reader.wait() || other_work());
//   if (r.index() == 0) { FrameResult f = reader.take(); ... }
//
// Each read is exact (sized from the frame header), so nothing past the current frame is ever
// taken from the stream; a frame allocates its L - 12 bytes of body and no more. Errors:
// "relay frame header: {}", "relay frame length out of range: {}", "relay frame body: {}"
// ("early eof" in the slot for a premature end), "relay frame failed authentication". After an
// error or the end of the stream, every later call returns the same outcome. Use from one
// strand (or thread) only.
class FrameReader {
 public:
  FrameReader(net::ByteStream& in, crypto::AesGcmOpener& key) : in_(in), key_(key) {}

  // Returns when a frame, the end or an error is ready to take, or when cancelled (then
  // ready() is false and everything read so far is kept).
  asio::awaitable<void> wait();
  bool ready() const { return outcome_.has_value(); }
  // The ready outcome; call only when ready().
  FrameResult take();

  // wait() then take(), for callers that do not race the read. Not for racing: a frame that
  // completes in a read whose result a race discards is gone with it; race wait() instead.
  asio::awaitable<FrameResult> read();

 private:
  void fail(std::string text);
  void frame_complete();

  net::ByteStream& in_;
  crypto::AesGcmOpener& key_;
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_got_ = 0;
  std::uint32_t length_ = 0;
  std::array<std::uint8_t, 12> nonce_{};
  std::vector<std::uint8_t> body_;  // ciphertext and tag
  std::size_t body_got_ = 0;        // bytes of the L after the header, nonce included
  std::optional<FrameResult> outcome_;
};

// Reads one frame with a reader of its own: for a single read that is not raced.
asio::awaitable<FrameResult> read_frame(net::ByteStream& in, crypto::AesGcmOpener& key);

}  // namespace qvx::bridge
