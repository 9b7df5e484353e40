/*
 * Tests the relay key exchange from both ends over in-memory pipes: the client sends the 8-byte
 * tag and an ML-KEM-768 encapsulation key, the hub answers with the tag and a ciphertext, and each
 * side derives send and recv keys. Table tests script a peer that stops at each point of the
 * exchange and compare the exact error text, which names the step (send tag, send ek, read tag,
 * read ct, read ek) and whether it ended by eof, reset or timeout. Other tests check that each
 * read has its own deadline, that nothing past the exchange is consumed, that keys are fresh per
 * exchange, and that the two sides' keys open each other's frames.
 */
#include <asio/experimental/awaitable_operators.hpp>

#include <set>

#include "bridge/frame.hpp"
#include "bridge/kex.hpp"
#include "co_test.hpp"
#include "crypto/mlkem768.hpp"
#include "net/memory_pipe.hpp"
#include "util/hex.hpp"

using namespace qvx;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace kem = crypto::mlkem768;

namespace {

// Short so the timeout cases end quickly; EachReadHasItsOwnDeadline measures against fractions of
// it.
constexpr auto kDeadline = 150ms;

class Kex : public test::CoTest {};

// A hand-written hub: reads the client's 8 + 1184 bytes, checks there is nothing more, answers
// with a real encapsulation (optionally tampered) and returns its keys and the received key.
struct ManualHub {
  // Set by serve to the key the client sent, so ClientAgainstHandWrittenHub can check that no key
  // repeats across rounds.
  kem::EncapsKey ek{};
  // Empty until serve finishes; then holds the hub-side keys, whose send must pair with the
  // client's recv and whose recv with the client's send.
  std::optional<bridge::RelayKeys> keys;

  asio::awaitable<void> serve(net::MemoryStream& s, bool tamper = false) {
    std::uint8_t tag[8];
    EXPECT_TRUE(co_await bridge::read_exact(s, tag));
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(tag), 8), "QVXLKEM1");
    EXPECT_TRUE(co_await bridge::read_exact(s, ek));
    EXPECT_EQ(s.buffered(), 0u);  // the client waits for the answer before writing frames
    auto enc = kem::encaps(ek);
    EXPECT_TRUE(enc);
    // Flipping one bit still lets the client decapsulate to some key, but not the hub's, so the
    // damage only shows when a frame fails to open.
    if (tamper) enc->ct[100] ^= 0x01;
    EXPECT_TRUE(co_await s.write(test::bytes("QVXLKEM1")));
    EXPECT_TRUE(co_await s.write(enc->ct));
    keys.emplace(bridge::derive_hub_relay_keys(enc->key));
  }
};

}  // namespace

// What the hub does after the client's key, and the error the client reports.
TEST_F(Kex, ClientErrorTable) {
  // finish ends the hub's writes cleanly, reset aborts them, and stay leaves the stream open so
  // the client's read runs into its deadline.
  enum class Then { finish, reset, stay };
  struct Case {
    std::string name;
    std::string hub_sends;
    Then then;
    std::string error;
  };
  const std::string tag = "QVXLKEM1";
  // Fewer bytes than a full ciphertext, so these cases stop partway through the ct read.
  const std::string part_ct(100, 'c');
  // The texts follow one pattern: "relay kex: ", the step, then either ": " with the stream error
  // or " TIMEOUT"; a foreign tag is quoted, with bytes that are not text shown as U+FFFD.
  const Case cases[] = {
      {"other version", "QVXLKEM2", Then::stay,
       "relay kex: peer speaks a different KEX (tag QVXLKEM2); hub and client must both run "
       "ML-KEM-768"},
      {"non-text tag", "\xffQVXLKE\xc3", Then::stay,
       "relay kex: peer speaks a different KEX (tag \uFFFDQVXLKE\uFFFD); hub and client must "
       "both run ML-KEM-768"},
      {"closed inside tag", "QVXL", Then::finish, "relay kex: read tag: early eof"},
      {"closed before tag", "", Then::finish, "relay kex: read tag: early eof"},
      {"reset inside tag", "QVXL", Then::reset, "relay kex: read tag: Connection reset by peer"},
      {"silent", "", Then::stay, "relay kex: read tag TIMEOUT"},
      {"silent inside tag", "QVX", Then::stay, "relay kex: read tag TIMEOUT"},
      {"silent after tag", tag, Then::stay, "relay kex: read ct TIMEOUT"},
      {"silent inside ct", tag + part_ct, Then::stay, "relay kex: read ct TIMEOUT"},
      {"closed inside ct", tag + part_ct, Then::finish, "relay kex: read ct: early eof"},
      {"reset inside ct", tag + part_ct, Then::reset, "relay kex: read ct: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, hub] = net::make_memory_pipe(ex());
    auto result = run([&]() -> asio::awaitable<std::expected<bridge::RelayKeys, std::string>> {
      auto hub_side = [&]() -> asio::awaitable<void> {
        // The hub takes the client's whole message first, so the scripted reply tests only the
        // client's reading side.
        std::uint8_t first[8 + kem::encaps_key_size];
        EXPECT_TRUE(co_await bridge::read_exact(*hub, first));
        EXPECT_TRUE(co_await hub->write(test::bytes(c.hub_sends)));
        if (c.then == Then::finish) {
          EXPECT_TRUE(co_await hub->finish());
        }
        if (c.then == Then::reset) hub->abort();
      };
      spawn(hub_side);
      // client_kex runs here while the spawned hub side answers on the other end of the pipe.
      co_return co_await bridge::client_kex(*client, kDeadline);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// A wrong tag fails at once: nothing of what follows it is read.
TEST_F(Kex, WrongTagFailsBeforeReadingTheCiphertext) {
  auto [client, hub] = net::make_memory_pipe(ex());
  auto result = run([&]() -> asio::awaitable<std::expected<bridge::RelayKeys, std::string>> {
    // The tag and a full-sized ciphertext are queued before the client starts, so all of it could
    // be read at once.
    EXPECT_TRUE(co_await hub->write(test::bytes("QVXLKEM0")));
    EXPECT_TRUE(co_await hub->write(std::vector<std::uint8_t>(kem::ciphertext_size, 7)));
    co_return co_await bridge::client_kex(*client, kDeadline);
  }());
  ASSERT_FALSE(result);
  // The whole ciphertext is still buffered, so client_kex returned as soon as the tag failed to
  // match.
  EXPECT_EQ(client->buffered(), kem::ciphertext_size);
}

// Each read has a deadline of its own, counted from its start.
TEST_F(Kex, EachReadHasItsOwnDeadline) {
  auto [client, hub] = net::make_memory_pipe(ex());
  const auto start = std::chrono::steady_clock::now();
  auto result = run([&]() -> asio::awaitable<std::expected<bridge::RelayKeys, std::string>> {
    auto hub_side = [&]() -> asio::awaitable<void> {
      // The tag arrives at 0.6 of the deadline, within the tag read's limit; the ct read then
      // waits a full deadline of its own for nothing.
      co_await bridge::sleep_for(kDeadline * 6 / 10);
      EXPECT_TRUE(co_await hub->write(test::bytes("QVXLKEM1")));
    };
    spawn(hub_side);
    co_return co_await bridge::client_kex(*client, kDeadline);
  }());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "relay kex: read ct TIMEOUT");
  // A single deadline for the whole exchange would fail at about 1.0; separate ones fail at 0.6 +
  // 1.0 = 1.6 deadlines, 240 ms here, and the upper bound allows 2 s for scheduling.
  EXPECT_GE(elapsed, kDeadline * 16 / 10);
  EXPECT_LT(elapsed, kDeadline * 16 / 10 + 2s);
}

TEST_F(Kex, WriteFailuresNameTheStep) {
  const std::pair<int, std::string> cases[] = {
      {1, "relay kex: send tag: Broken pipe"},
      {2, "relay kex: send ek: Broken pipe"},
  };
  for (const auto& [fail_at, error] : cases) {
    auto [client, hub] = net::make_memory_pipe(ex());
    // FailingWrites wraps the client end; by the expected texts, 1 makes the tag write fail and 2
    // the encapsulation key write.
    test::FailingWrites failing(*client, fail_at);
    auto result = run(bridge::client_kex(failing, kDeadline));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), error);
  }
}

// The wire format, fresh keys per exchange, keys that agree, and a stream left exactly after
// the ciphertext.
TEST_F(Kex, ClientAgainstHandWrittenHub) {
  std::set<std::string> keys_seen;
  // Three rounds, each on a new pipe, so a reused encapsulation key would show up as a repeat in
  // keys_seen.
  for (int round = 0; round < 3; ++round) {
    auto [client, hub] = net::make_memory_pipe(ex());
    ManualHub manual;
    spawn([&]() -> asio::awaitable<void> {
      co_await manual.serve(*hub);
      // These 5 bytes follow the ciphertext and must still be buffered when client_kex returns.
      EXPECT_TRUE(co_await hub->write(test::bytes("after")));
    });
    auto keys = run(bridge::client_kex(*client, kDeadline));
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_TRUE(manual.keys);
    EXPECT_TRUE(keys_seen.insert(util::to_hex(manual.ek)).second) << "encapsulation key reused";
    EXPECT_EQ(client->buffered(), 5u);  // nothing past the ciphertext was read

    // The extra bytes are skipped so read_frame starts at a frame boundary; one frame each way
    // then checks that the keys pair up.
    run([&]() -> asio::awaitable<void> {
      std::uint8_t skip[5];
      EXPECT_TRUE(co_await bridge::read_exact(*client, skip));
      EXPECT_TRUE(co_await bridge::write_frame(*client, keys->send, test::bytes("up")));
      auto up = co_await bridge::read_frame(*hub, manual.keys->recv);
      EXPECT_EQ(up.value().value(), std::vector<std::uint8_t>({'u', 'p'}));
      EXPECT_TRUE(co_await bridge::write_frame(*hub, manual.keys->send, test::bytes("down")));
      auto down = co_await bridge::read_frame(*client, keys->recv);
      EXPECT_EQ(down.value().value(), std::vector<std::uint8_t>({'d', 'o', 'w', 'n'}));
    }());
  }
}

// Implicit rejection: a changed ciphertext is not an exchange error, but no frame opens.
TEST_F(Kex, TamperedCiphertextSurfacesAtTheFirstFrame) {
  auto [client, hub] = net::make_memory_pipe(ex());
  ManualHub manual;
  // The hub's own keys come from the true secret while the client decapsulates the changed
  // ciphertext, so the two sets differ.
  spawn([&] { return manual.serve(*hub, /*tamper=*/true); });
  auto keys = run(bridge::client_kex(*client, kDeadline));
  ASSERT_TRUE(keys);
  auto frame = run([&]() -> asio::awaitable<bridge::FrameResult> {
    // The hub writes with its keys and the client reads with the ones derived from the changed
    // ciphertext.
    EXPECT_TRUE(co_await bridge::write_frame(*hub, manual.keys->send, test::bytes("\x00")));
    co_return co_await bridge::read_frame(*client, keys->recv);
  }());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "relay frame failed authentication");
}

TEST_F(Kex, ClientAndHubSidesAgree) {
  auto [client, hub] = net::make_memory_pipe(ex());
  std::optional<std::expected<bridge::RelayKeys, std::string>> hub_keys;
  // Both real implementations run: hub_kex is spawned and client_kex awaited; hub_keys stays empty
  // if the hub coroutine has not finished.
  spawn([&]() -> asio::awaitable<void> { hub_keys.emplace(co_await bridge::hub_kex(*hub, kDeadline)); });
  auto keys = run(bridge::client_kex(*client, kDeadline));
  ASSERT_TRUE(keys);
  ASSERT_TRUE(hub_keys && *hub_keys);
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await bridge::write_frame(*client, keys->send, test::bytes("c2s")));
    // One frame each way, of 3 and 4 bytes, shows that the client's and hub's derivations pair up.
    EXPECT_EQ((co_await bridge::read_frame(*hub, (*hub_keys)->recv)).value().value().size(), 3u);
    EXPECT_TRUE(co_await bridge::write_frame(*hub, (*hub_keys)->send, test::bytes("s2c!")));
    EXPECT_EQ((co_await bridge::read_frame(*client, keys->recv)).value().value().size(), 4u);
  }());
}

TEST_F(Kex, HubErrorTable) {
  // Starts from a genuine key, so after the two edits only the first coefficient is out of range
  // and the modulus check is what rejects it.
  kem::EncapsKey bad_ek = kem::keygen().ek;
  bad_ek[0] = 0xFF;  // first coefficient 0x?FF
  bad_ek[1] |= 0x0F;  // ... = 4095, not below q
  struct Case {
    std::string name;
    std::vector<std::uint8_t> client_sends;
    bool finish;
    std::string error;
  };
  // Builds the client's bytes as a tag followed by whatever comes after it.
  auto with_tag = [](std::string_view tag, std::span<const std::uint8_t> rest) {
    std::vector<std::uint8_t> v(tag.begin(), tag.end());
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  const Case cases[] = {
      {"wrong tag", with_tag("KYBER768", {}), false,
       "relay kex: peer speaks a different KEX (tag KYBER768); hub and client must both run "
       "ML-KEM-768"},
      {"closed inside tag", with_tag("QV", {}), true, "relay kex: read tag: early eof"},
      {"silent", {}, false, "relay kex: read tag TIMEOUT"},
      {"silent after tag", with_tag("QVXLKEM1", {}), false, "relay kex: read ek TIMEOUT"},
      {"closed inside ek", with_tag("QVXLKEM1", std::span(bad_ek).first(10)), true,
       "relay kex: read ek: early eof"},
      {"modulus check", with_tag("QVXLKEM1", bad_ek), false, "relay kex: invalid encapsulation key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, hub] = net::make_memory_pipe(ex());
    auto result = run([&]() -> asio::awaitable<std::expected<bridge::RelayKeys, std::string>> {
      // All of the client's bytes are queued before hub_kex starts; finish marks the cases that
      // close instead of going silent.
      EXPECT_TRUE(co_await client->write(c.client_sends));
      if (c.finish) {
        EXPECT_TRUE(co_await client->finish());
      }
      co_return co_await bridge::hub_kex(*hub, kDeadline);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(client->buffered(), 0u);  // a refused exchange answers nothing
  }
}
