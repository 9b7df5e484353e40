#pragma once
// A FIFO of bytes in chunks that never move once written: ngtcp2 keeps pointers into unacked
// send data, and received data waits here for the reader. Chunks start small (a thousand idle
// relay streams stay cheap) and grow to 64 KiB for bulk transfers.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace qvx::quic::detail {

// Full-size chunks let go by the queues of one connection, for its other queues to take: a bulk
// transfer then cycles through the same memory instead of the allocator (whose heap trimming
// would fault fresh pages in again and again). Touched only on the connection's strand.
class ChunkPool {
 public:
  static constexpr std::size_t kChunk = 64u << 10;
  std::unique_ptr<std::uint8_t[]> take();
  void give(std::unique_ptr<std::uint8_t[]> chunk);

 private:
  static constexpr std::size_t kKeep = 128;  // at most 8 MiB idle per connection
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

class ByteQueue {
 public:
  explicit ByteQueue(ChunkPool& pool) : pool_(&pool) {}
  void append(const std::uint8_t* p, std::size_t n);
  // Copies up to `n` bytes from the front into `out` and removes them; returns the count.
  std::size_t read(std::uint8_t* out, std::size_t n);
  // Removes `n` bytes from the front (n <= size()).
  void drop(std::size_t n);
  // Describes the bytes after the first `skip` in at most `max` vectors; returns the count.
  std::size_t peek(std::size_t skip, ngtcp2_vec* v, std::size_t max) const;
  std::size_t size() const { return size_; }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t cap = 0;
    std::size_t len = 0;
  };
  static constexpr std::size_t kMinChunk = 4u << 10;
  static constexpr std::size_t kMaxChunk = ChunkPool::kChunk;

  std::deque<Chunk> chunks_;
  std::size_t head_ = 0;  // bytes already consumed from chunks_.front()
  std::size_t size_ = 0;
  ChunkPool* pool_;
};

}  // namespace qvx::quic::detail
