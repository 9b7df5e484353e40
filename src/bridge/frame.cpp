/*
 * Encodes and decodes sealed relay frames over a ByteStream. Writers seal the plaintext into a
 * body buffer and send length, nonce and body through seal_and_write. write_frame allocates that
 * buffer on each call, while FrameWriter keeps one buffer that only grows. FrameReader works in
 * steps: wait() fills header_, then nonce_ and body_, across as many read_some calls and
 * cancellations as needed. frame_complete() authenticates the frame and parks its plaintext in
 * outcome_, and take() hands it out and rearms the reader for the next frame.
 */
#include "bridge/frame.hpp"

#include <fmt/format.h>

#include <memory>

#include "bridge/stream_io.hpp"
#include "crypto/random.hpp"

namespace qvx::bridge {

namespace {

std::string too_large(std::size_t n) {
  return fmt::format("relay frame too large ({} > {})", n, max_frame_plaintext);
}

// Seals `plaintext` into `body` (its size + 16 bytes) under a fresh nonce and writes the frame.
asio::awaitable<std::expected<void, std::string>> seal_and_write(
    net::ByteStream& out, crypto::AesGcmSealer& key, std::span<const std::uint8_t> plaintext,
    std::span<std::uint8_t> body) {
  std::array<std::uint8_t, crypto::gcm_nonce_size> nonce;
  crypto::random_public_bytes(nonce);
  key.seal(nonce, plaintext, body);
  // Example: a 100-byte plaintext gives a 116-byte body and L = 12 + 116 = 128, written big-endian
  // as 00 00 00 80.
  const auto length = static_cast<std::uint32_t>(nonce.size() + body.size());
  const std::array<std::uint8_t, 4> header = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};

  if (auto w = co_await write_all(out, header); !w)
    co_return std::unexpected("relay frame header: " + w.error());
  if (auto w = co_await write_all(out, nonce); !w)
    co_return std::unexpected("relay frame nonce: " + w.error());
  if (auto w = co_await write_all(out, body); !w)
    co_return std::unexpected("relay frame body: " + w.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> write_frame(net::ByteStream& out,
                                                              crypto::AesGcmSealer& key,
                                                              std::span<const std::uint8_t> plaintext) {
  // Checked before any allocation or write, so an oversized plaintext leaves the stream untouched.
  if (plaintext.size() > max_frame_plaintext) co_return std::unexpected(too_large(plaintext.size()));
  // Every byte of the body is written by the sealing; no need to zero it first.
  const std::size_t body_len = plaintext.size() + crypto::gcm_tag_size;
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(body_len);
  co_return co_await seal_and_write(out, key, plaintext, std::span(storage.get(), body_len));
}

asio::awaitable<std::expected<void, std::string>> FrameWriter::write(
    std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > max_frame_plaintext) co_return std::unexpected(too_large(plaintext.size()));
  const std::size_t body_len = plaintext.size() + crypto::gcm_tag_size;
  // The buffer is replaced only when a larger body is needed; smaller frames use a prefix of it.
  // capacity_ therefore ends at the largest body written, at most 65536 + 16.
  if (body_len > capacity_) {
    body_ = std::make_unique_for_overwrite<std::uint8_t[]>(body_len);
    capacity_ = body_len;
  }
  co_return co_await seal_and_write(out_, key_, plaintext, std::span(body_.get(), body_len));
}

// Releases the body's memory. outcome_ now holds the error, and take() never resets an error, so
// every later take returns it.
void FrameReader::fail(std::string text) {
  outcome_.emplace(std::unexpected(std::move(text)));
  body_.clear();
  body_.shrink_to_fit();
}

void FrameReader::frame_complete() {
  // A length of at least 28 was checked on the header, so text_len is never negative. For example,
  // L = 128 leaves 100 bytes of ciphertext before the 16-byte tag.
  const std::size_t text_len = length_ - min_frame_length;
  std::span<std::uint8_t> text(body_.data(), text_len);
  std::span<const std::uint8_t, crypto::gcm_tag_size> tag(body_.data() + text_len,
                                                          crypto::gcm_tag_size);
  // open decrypts `text` in place against the tag; on failure no frame is handed out.
  if (!key_.open(nonce_, text, tag)) {
    fail("relay frame failed authentication");
    return;
  }
  // Dropping the tag leaves exactly the plaintext.
  body_.resize(text_len);
  outcome_.emplace(std::optional<std::vector<std::uint8_t>>(std::move(body_)));
  // Resetting the counters arms the reader for the next frame's header.
  body_ = {};
  header_got_ = 0;
  body_got_ = 0;
  length_ = 0;
}

asio::awaitable<void> FrameReader::wait() {
  const auto cs = co_await asio::this_coro::cancellation_state;
  while (!outcome_) {
    // Checked before each read, so a cancellation between reads returns with all partial state
    // kept.
    if (stop_requested(cs)) co_return;
    if (header_got_ < header_.size()) {
      // The first byte is read alone: an end of stream there is the clean end between frames.
      const std::size_t want = header_got_ == 0 ? 1 : header_.size() - header_got_;
      auto n = co_await in_.read_some(std::span(header_).subspan(header_got_, want));
      if (!n) {
        // A read that fails because of cancellation is not recorded as an error; the reader
        // returns, and a later wait() resumes where it stopped.
        if (stop_requested(cs)) co_return;
        fail("relay frame header: " + n.error().message());
      } else if (*n == 0) {
        if (header_got_ == 0)
          outcome_.emplace(std::optional<std::vector<std::uint8_t>>());
        else
          fail(fmt::format("relay frame header: {}", early_eof));
      } else if ((header_got_ += *n) == header_.size()) {
        length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                  (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
        // The length is rejected before the resize, which bounds the allocation at 65564 - 12 =
        // 65552 bytes.
        if (length_ < min_frame_length || length_ > max_frame_length)
          fail(fmt::format("relay frame length out of range: {}", length_));
        else
          body_.resize(length_ - nonce_.size());
      }
      continue;
    }
    // body_got_ counts from the start of the nonce, so the first 12 bytes land in nonce_ and the
    // rest at offset body_got_ - 12 in body_. Each read asks only for what is still missing.
    std::span<std::uint8_t> dest = body_got_ < nonce_.size()
                                       ? std::span<std::uint8_t>(nonce_).subspan(body_got_)
                                       : std::span(body_).subspan(body_got_ - nonce_.size());
    auto n = co_await in_.read_some(dest);
    if (!n) {
      if (stop_requested(cs)) co_return;
      fail("relay frame body: " + n.error().message());
    } else if (*n == 0) {
      fail(fmt::format("relay frame body: {}", early_eof));
    } else if ((body_got_ += *n) == length_) {
      frame_complete();
    }
  }
}

FrameResult FrameReader::take() {
  // A frame is handed out once; an error or the end stays, since the stream is done.
  if (*outcome_ && (*outcome_)->has_value()) {
    FrameResult frame = std::move(*outcome_);
    outcome_.reset();
    return frame;
  }
  return *outcome_;
}

asio::awaitable<FrameResult> FrameReader::read() {
  co_await wait();
  // If nothing is ready after wait(), the wait was cancelled.
  if (!ready()) co_return std::unexpected(std::string("relay frame read cancelled"));
  co_return take();
}

asio::awaitable<FrameResult> read_frame(net::ByteStream& in, crypto::AesGcmOpener& key) {
  // The reader lives only for this call, so the partial bytes of a frame are lost if the read is
  // abandoned.
  FrameReader reader(in, key);
  co_return co_await reader.read();
}

}  // namespace qvx::bridge
