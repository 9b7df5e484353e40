/*
 * Implements the chunked byte FIFO and the per-connection pool of full-size chunks. `append` fills
 * the last chunk and then adds a new one, sized from the queue's total length. `read` and `drop`
 * consume from the front and retire spent chunks. Only full-size chunks are taken from and given
 * back to the pool; smaller ones are allocated and freed directly.
 */
#include "net/quic/byte_queue.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qvx::quic::detail {

std::unique_ptr<std::uint8_t[]> ChunkPool::take() {
  // An empty pool allocates a fresh chunk, left uninitialised because `append` overwrites it
  // before anything reads it.
  if (free_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
  auto chunk = std::move(free_.back());
  free_.pop_back();
  return chunk;
}

void ChunkPool::give(std::unique_ptr<std::uint8_t[]> chunk) {
  // Past kKeep idle chunks, the chunk is freed when `chunk` goes out of scope.
  if (free_.size() < kKeep) free_.push_back(std::move(chunk));
}

void ByteQueue::append(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (chunks_.empty() || chunks_.back().len == chunks_.back().cap) {
      // The new chunk grows with the queue. For example, size_ 0 and n 100 give bit_ceil 128,
      // clamped up to 4096. size_ 50000 and n 20000 give 131072, clamped down to 65536, so that
      // chunk comes from the pool.
      std::size_t want = std::clamp(std::bit_ceil(size_ + n), kMinChunk, kMaxChunk);
      if (want == kMaxChunk) {
        chunks_.push_back({pool_->take(), kMaxChunk, 0});
      } else {
        chunks_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(want), want, 0});
      }
    }
    Chunk& c = chunks_.back();
    std::size_t k = std::min(n, c.cap - c.len);
    std::memcpy(c.data.get() + c.len, p, k);
    c.len += k;
    size_ += k;
    p += k;
    n -= k;
  }
}

std::size_t ByteQueue::read(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n && size_ > 0) {
    const Chunk& c = chunks_.front();
    std::size_t k = std::min(n - done, c.len - head_);
    std::memcpy(out + done, c.data.get() + head_, k);
    done += k;
    drop(k);
  }
  return done;
}

void ByteQueue::drop(std::size_t n) {
  size_ -= n;
  while (n > 0) {
    Chunk& c = chunks_.front();
    std::size_t k = std::min(n, c.len - head_);
    head_ += k;
    n -= k;
    // A chunk is done when consumed up to its capacity, or when it is the last and empty.
    if (head_ == c.len && (c.len == c.cap || chunks_.size() == 1)) {
      // Only kMaxChunk chunks go back, since the pool hands out buffers of exactly that size.
      if (c.cap == kMaxChunk) pool_->give(std::move(c.data));
      chunks_.pop_front();
      head_ = 0;
    }
  }
}

std::size_t ByteQueue::peek(std::size_t skip, ngtcp2_vec* v, std::size_t max) const {
  std::size_t count = 0;
  // The first head_ bytes of the front chunk are already consumed. The offset therefore starts
  // past them, and `skip` may run across several chunks before the first vector begins.
  std::size_t offset = head_ + skip;
  for (const Chunk& c : chunks_) {
    if (count == max) break;
    if (offset >= c.len) {
      offset -= c.len;
      continue;
    }
    v[count++] = {c.data.get() + offset, c.len - offset};
    offset = 0;
  }
  return count;
}

}  // namespace qvx::quic::detail
