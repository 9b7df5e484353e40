// ML-KEM-768 operations, and the relay frame path against raw AES-256-GCM at the SOCKS pump's
// frame size (32 KiB of plaintext).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstring>
#include <vector>

#include "bridge/frame.hpp"
#include "bridge/relay_keys.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/random.hpp"
#include "net/memory_pipe.hpp"

namespace {

using namespace qvx;
namespace kem = crypto::mlkem768;
constexpr std::size_t kFrame = 32 * 1024;

// Seeds are drawn once outside the loop, so each iteration times only the deterministic key
// generation and not the OS randomness; the same seeds give the same pair every time.
void BM_MlKemKeygen(benchmark::State& state) {
  const auto d = crypto::random_array<32>(), z = crypto::random_array<32>();
  kem::EncapsKey ek;
  kem::DecapsKey dk;
  for (auto _ : state) {
    kem::keygen(d, z, ek, dk);
    // Passing the key's storage to DoNotOptimize keeps keygen's writes from being removed as
    // unused.
    benchmark::DoNotOptimize(ek.data());
  }
}

// The message m is fixed outside the loop, so the loop excludes the random draw that the
// one-argument encaps would make.
void BM_MlKemEncaps(benchmark::State& state) {
  const auto kp = kem::keygen();
  const auto m = crypto::random_array<32>();
  for (auto _ : state) benchmark::DoNotOptimize(kem::encaps(kp.ek, m));
}

// The ciphertext is made once, and each iteration decapsulates that same ciphertext into k.
void BM_MlKemDecaps(benchmark::State& state) {
  const auto kp = kem::keygen();
  const auto enc = kem::encaps(kp.ek);
  kem::SharedSecret k;
  for (auto _ : state) {
    kem::decaps(kp.dk, enc->ct, k);
    benchmark::DoNotOptimize(k.data());
  }
}

// What a client spends per relay stream: a fresh key pair (seeds from the OS) and one
// decapsulation.
void BM_MlKemClientPerStream(benchmark::State& state) {
  // The ciphertext comes from a peer's key, not from the fresh pair, which matches a client
  // decapsulating what another side encapsulated.
  const auto peer = kem::keygen();
  const auto enc = kem::encaps(peer.ek);
  kem::SharedSecret k;
  for (auto _ : state) {
    // The argument-free keygen draws its seeds each iteration, so this loop includes the OS
    // randomness that BM_MlKemKeygen leaves out.
    const auto kp = kem::keygen();
    kem::decaps(kp.dk, enc->ct, k);
    benchmark::DoNotOptimize(k.data());
  }
}

// The cipher fetched once, as the frame path does; the implicit EVP_aes_256_gcm() would add a
// provider lookup that is not part of the cipher's own cost.
const EVP_CIPHER* gcm() {
  // A function-local static, so the fetch happens on the first call only, and C++ makes that
  // initialisation thread-safe.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Frees the context when the benchmark function returns.
struct EvpCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The reference: OpenSSL's AES-256-GCM with the key set once and a new IV per message.
void BM_RawAesGcmSeal(benchmark::State& state) {
  const auto key = crypto::random_array<32>();
  // The output has 16 extra bytes so the GCM tag can sit right after the 32 KiB of ciphertext, at
  // offset kFrame.
  std::vector<std::uint8_t> pt(kFrame, 0x42), out(kFrame + 16);
  std::uint8_t iv[12] = {};
  EvpCtx c;
  // The cipher and key are set here with no IV, so the key schedule is outside the timed loop.
  EVP_EncryptInit_ex(c.ctx, gcm(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    // The IV changes each iteration so that consecutive seals do not use the same IV.
    ++iv[0];
    int n = 0, tail = 0;
    // Null cipher and key keep the configured key; only the IV and the GCM state are reset.
    EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(c.ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size()));
    // GCM emits no bytes at finalisation (tail stays 0), but the call completes the tag
    // computation, so the tag can only be read after it.
    EVP_EncryptFinal_ex(c.ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kFrame);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes processed counts plaintext only, not the 16-byte tag, so MB/s compares directly with the
  // frame benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_RawAesGcmOpen(benchmark::State& state) {
  const auto key = crypto::random_array<32>();
  // The sealed buffer holds ciphertext followed by the tag. It is made once here with the all-zero
  // IV, and the loop then only opens it.
  std::vector<std::uint8_t> pt(kFrame, 0x42), sealed(kFrame + 16), out(kFrame);
  std::uint8_t iv[12] = {};
  EvpCtx e, d;
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(e.ctx, gcm(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(e.ctx, sealed.data(), &n, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(e.ctx, sealed.data() + n, &tail);
  EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kFrame);
  EVP_DecryptInit_ex(d.ctx, gcm(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    // The same all-zero IV as the seal above; any other IV would make the tag check fail.
    EVP_DecryptInit_ex(d.ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(d.ctx, out.data(), &n, sealed.data(), static_cast<int>(kFrame));
    // The expected tag must be set before DecryptFinal_ex, which verifies it and returns something
    // other than 1 on mismatch.
    EVP_CIPHER_CTX_ctrl(d.ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kFrame);
    if (EVP_DecryptFinal_ex(d.ctx, out.data() + n, &tail) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

// A transport that takes the bytes: each write is copied into a reused buffer.
class SinkStream final : public net::ByteStream {
 public:
  // The buffer is reserved once, and a write that would exceed its capacity clears it first, so
  // the vector never reallocates. A 32 KiB write fits 32 times before a clear.
  SinkStream() { buf_.reserve(1 << 20); }
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t>) override {
    // Always reports 0 bytes; this stream is only written to.
    co_return 0;
  }
  asio::awaitable<std::expected<void, std::error_code>> write(
      std::span<const std::uint8_t> data) override {
    if (buf_.size() + data.size() > buf_.capacity()) buf_.clear();
    buf_.insert(buf_.end(), data.begin(), data.end());
    co_return std::expected<void, std::error_code>{};
  }
  asio::awaitable<std::expected<void, std::error_code>> finish() override {
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::vector<std::uint8_t> buf_;
};

// A transport that delivers the same frame over and over, copied into the reader's buffers.
class ReplayStream final : public net::ByteStream {
 public:
  explicit ReplayStream(std::vector<std::uint8_t> frame) : frame_(std::move(frame)) {}
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<std::uint8_t> buf) override {
    // pos_ is the offset reached in frame_. n is limited by both the caller's buffer and the bytes
    // left in the frame. frame_ must be non-empty, or the modulo below divides by zero.
    const std::size_t n = std::min(buf.size(), frame_.size() - pos_);
    std::memcpy(buf.data(), frame_.data() + pos_, n);
    // Wraps to 0 at the frame's end, so the next read starts the frame again. With a 100-byte
    // frame and 64-byte reads, the reads return 64, 36, 64, 36 and so on.
    pos_ = (pos_ + n) % frame_.size();
    co_return n;
  }
  asio::awaitable<std::expected<void, std::error_code>> write(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::error_code>{};
  }
  asio::awaitable<std::expected<void, std::error_code>> finish() override {
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::vector<std::uint8_t> frame_;
  std::size_t pos_ = 0;
};

// Runs one coroutine on a fresh io_context until it completes. The completion handler rethrows, so
// an exception in the coroutine escapes io.run() into the benchmark.
template <class F>
void run_coroutine(F&& f) {
  asio::io_context io;
  asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

void BM_FrameSealWrite(benchmark::State& state) {
  const auto secret = crypto::random_array<32>();
  auto keys = bridge::derive_relay_keys(secret);
  SinkStream sink;
  const std::vector<std::uint8_t> pt(kFrame, 0x42);
  run_coroutine([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      // The standalone write_frame call per frame, measured against the reused FrameWriter in
      // BM_FrameWriterSealWrite.
      auto written = co_await bridge::write_frame(sink, keys.send, pt);
      if (!written) state.SkipWithError("write");
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_FrameReadOpen(benchmark::State& state) {
  const auto secret = crypto::random_array<32>();
  auto client = bridge::derive_relay_keys(secret);
  // The hub's send keys pair with the client's receive keys; the reader below opens with
  // client.recv what was sealed with hub.send.
  auto hub = bridge::derive_hub_relay_keys(secret);
  std::vector<std::uint8_t> wire;
  run_coroutine([&]() -> asio::awaitable<void> {
    // The memory pipe collects one sealed frame; buffered() then gives its exact wire length, and
    // the loop copies it all out.
    auto [w, r] = net::make_memory_pipe(co_await asio::this_coro::executor);
    const std::vector<std::uint8_t> pt(kFrame, 0x42);
    (void)co_await bridge::write_frame(*w, hub.send, pt);
    wire.resize(r->buffered());
    std::size_t got = 0;
    while (got < wire.size()) got += *co_await r->read_some(std::span(wire).subspan(got));
  });
  // Replaying that one frame gives the reader an endless run of identical frames, so each
  // iteration opens the same ciphertext.
  ReplayStream source(wire);
  run_coroutine([&]() -> asio::awaitable<void> {
    bridge::FrameReader reader(source, client.recv);
    for (auto _ : state) {
      auto f = co_await reader.read();
      // An error, or an empty optional (end of stream), both count as failure here.
      if (!f || !f->has_value()) state.SkipWithError("read");
      benchmark::DoNotOptimize(f);
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

// The pump's form: one writer per direction reusing its buffer.
void BM_FrameWriterSealWrite(benchmark::State& state) {
  const auto secret = crypto::random_array<32>();
  auto keys = bridge::derive_relay_keys(secret);
  SinkStream sink;
  // The writer is built once outside the loop and reused, as the pump does.
  bridge::FrameWriter writer(sink, keys.send);
  const std::vector<std::uint8_t> pt(kFrame, 0x42);
  run_coroutine([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto written = co_await writer.write(pt);
      if (!written) state.SkipWithError("write");
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

// Both ends through the in-memory pipe: seal, write, read, open.
void BM_FramePipeRoundTrip(benchmark::State& state) {
  const auto secret = crypto::random_array<32>();
  auto client = bridge::derive_relay_keys(secret);
  auto hub = bridge::derive_hub_relay_keys(secret);
  const std::vector<std::uint8_t> pt(kFrame, 0x42);
  run_coroutine([&]() -> asio::awaitable<void> {
    auto [w, r] = net::make_memory_pipe(co_await asio::this_coro::executor);
    // Each iteration writes one frame and then reads it back, so the pipe never holds more than
    // one frame.
    bridge::FrameReader reader(*r, hub.recv);
    for (auto _ : state) {
      (void)co_await bridge::write_frame(*w, client.send, pt);
      auto f = co_await reader.read();
      if (!f || !f->has_value()) state.SkipWithError("read");
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

}  // namespace

// Registration order places the seal benchmarks, then the open benchmarks, each next to its raw
// AES-GCM reference; all report microseconds.
BENCHMARK(BM_MlKemKeygen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKemEncaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKemDecaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKemClientPerStream)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAesGcmSeal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameSealWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWriterSealWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAesGcmOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameReadOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePipeRoundTrip)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
