#include "bridge/frame.hpp"

#include <fmt/format.h>

#include "bridge/stream_io.hpp"
#include "crypto/random.hpp"

namespace qvx::bridge {

asio::awaitable<std::expected<void, std::string>> write_frame(net::ByteStream& out,
                                                              crypto::AesGcmSealer& key,
                                                              std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > max_frame_plaintext)
    co_return std::unexpected(
        fmt::format("relay frame too large ({} > {})", plaintext.size(), max_frame_plaintext));
  const auto nonce = crypto::random_array<crypto::gcm_nonce_size>();
  std::vector<std::uint8_t> body(plaintext.size() + crypto::gcm_tag_size);
  key.seal(nonce, plaintext, body);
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

void FrameReader::fail(std::string text) {
  outcome_.emplace(std::unexpected(std::move(text)));
  body_.clear();
  body_.shrink_to_fit();
}

void FrameReader::frame_complete() {
  const std::size_t text_len = length_ - min_frame_length;
  std::span<std::uint8_t> text(body_.data(), text_len);
  std::span<const std::uint8_t, crypto::gcm_tag_size> tag(body_.data() + text_len,
                                                          crypto::gcm_tag_size);
  if (!key_.open(nonce_, text, tag)) {
    fail("relay frame failed authentication");
    return;
  }
  body_.resize(text_len);
  outcome_.emplace(std::optional<std::vector<std::uint8_t>>(std::move(body_)));
  body_ = {};
  header_got_ = 0;
  body_got_ = 0;
  length_ = 0;
}

asio::awaitable<void> FrameReader::wait() {
  const auto cs = co_await asio::this_coro::cancellation_state;
  while (!outcome_) {
    if (stop_requested(cs)) co_return;
    if (header_got_ < header_.size()) {
      // The first byte is read alone: an end of stream there is the clean end between frames.
      const std::size_t want = header_got_ == 0 ? 1 : header_.size() - header_got_;
      auto n = co_await in_.read_some(std::span(header_).subspan(header_got_, want));
      if (!n) {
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
        if (length_ < min_frame_length || length_ > max_frame_length)
          fail(fmt::format("relay frame length out of range: {}", length_));
        else
          body_.resize(length_ - nonce_.size());
      }
      continue;
    }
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
  if (!ready()) co_return std::unexpected(std::string("relay frame read cancelled"));
  co_return take();
}

asio::awaitable<FrameResult> read_frame(net::ByteStream& in, crypto::AesGcmOpener& key) {
  FrameReader reader(in, key);
  co_return co_await reader.read();
}

}  // namespace qvx::bridge
