/*
 * Runs the ML-KEM-768 exchange as raw bytes before any framing. The client generates a key pair
 * and writes the tag and its encapsulation key, then reads the hub's tag and ciphertext and
 * decapsulates. The hub reads the tag and the key, encapsulates, and only then writes its tag and
 * ciphertext. timed_read and read_tag give every read its own deadline and turn each outcome into
 * an error text. Each side derives its RelayKeys from the shared secret.
 */
#include "bridge/kex.hpp"

#include <fmt/format.h>

#include <array>

#include "crypto/bytes.hpp"
#include "crypto/mlkem768.hpp"
#include "util/text.hpp"

namespace qvx::bridge {
namespace {

namespace kem = crypto::mlkem768;

enum class ReadOutcome { ok, timeout, failed };

// One exact read under its own deadline; `error` receives the read error text.
asio::awaitable<ReadOutcome> timed_read(net::ByteStream& stream, std::span<std::uint8_t> buf,
                                        Duration deadline, std::string& error) {
  // An empty outer result means the deadline passed; an inner error is the stream's read failure.
  auto r = co_await read_exact_within(stream, buf, deadline);
  if (!r) co_return ReadOutcome::timeout;
  if (!*r) {
    error = r->error();
    co_return ReadOutcome::failed;
  }
  co_return ReadOutcome::ok;
}

// Reads the peer's tag. Empty string on success, else the error text.
asio::awaitable<std::string> read_tag(net::ByteStream& stream, Duration deadline) {
  std::array<std::uint8_t, 8> tag{};
  std::string error;
  switch (co_await timed_read(stream, tag, deadline, error)) {
    case ReadOutcome::timeout:
      co_return "relay kex: read tag TIMEOUT";
    case ReadOutcome::failed:
      co_return "relay kex: read tag: " + error;
    case ReadOutcome::ok:
      break;
  }
  // The peer's 8 bytes are compared as they are; on a mismatch they are shown through utf8_lossy
  // so that any bytes stay printable.
  const std::string_view got(reinterpret_cast<const char*>(tag.data()), tag.size());
  if (got != kex_tag)
    co_return fmt::format(
        "relay kex: peer speaks a different KEX (tag {}); hub and client must both run "
        "ML-KEM-768",
        util::utf8_lossy(got));
  co_return std::string();
}

}  // namespace

asio::awaitable<std::expected<RelayKeys, std::string>> client_kex(net::ByteStream& stream,
                                                                  Duration read_deadline) {
  const kem::KeyPair pair = kem::keygen();

  if (auto w = co_await write_all(stream, crypto::as_bytes(kex_tag)); !w)
    co_return std::unexpected("relay kex: send tag: " + w.error());
  if (auto w = co_await write_all(stream, pair.ek); !w)
    co_return std::unexpected("relay kex: send ek: " + w.error());

  // The hub's reply is read only after both writes have completed, and each of the two reads gets
  // the full read_deadline.
  if (auto e = co_await read_tag(stream, read_deadline); !e.empty())
    co_return std::unexpected(std::move(e));

  kem::Ciphertext ct;
  std::string error;
  switch (co_await timed_read(stream, ct, read_deadline, error)) {
    case ReadOutcome::timeout:
      co_return std::unexpected(std::string("relay kex: read ct TIMEOUT"));
    case ReadOutcome::failed:
      co_return std::unexpected("relay kex: read ct: " + error);
    case ReadOutcome::ok:
      break;
  }

  kem::SharedSecret secret;
  kem::decaps(pair.dk, ct, secret);
  // The client derives with derive_relay_keys and the hub with derive_hub_relay_keys, both from
  // the one shared secret.
  co_return derive_relay_keys(secret);
}

asio::awaitable<std::expected<RelayKeys, std::string>> hub_kex(net::ByteStream& stream,
                                                               Duration read_deadline) {
  // The hub reads before it writes anything, so a peer that fails the tag or key checks gets no
  // bytes back.
  if (auto e = co_await read_tag(stream, read_deadline); !e.empty())
    co_return std::unexpected(std::move(e));

  kem::EncapsKey ek;
  std::string error;
  switch (co_await timed_read(stream, ek, read_deadline, error)) {
    case ReadOutcome::timeout:
      co_return std::unexpected(std::string("relay kex: read ek TIMEOUT"));
    case ReadOutcome::failed:
      co_return std::unexpected("relay kex: read ek: " + error);
    case ReadOutcome::ok:
      break;
  }
  auto enc = kem::encaps(ek);
  // encaps refuses a malformed key. The hub then sends nothing, since no tag has been written yet.
  if (!enc) co_return std::unexpected(std::string("relay kex: invalid encapsulation key"));

  if (auto w = co_await write_all(stream, crypto::as_bytes(kex_tag)); !w)
    co_return std::unexpected("relay kex: send tag: " + w.error());
  if (auto w = co_await write_all(stream, enc->ct); !w)
    co_return std::unexpected("relay kex: send ct: " + w.error());
  co_return derive_hub_relay_keys(enc->key);
}

}  // namespace qvx::bridge
