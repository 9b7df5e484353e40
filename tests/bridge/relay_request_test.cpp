#include <gtest/gtest.h>

#include "bridge/relay_error.hpp"
#include "bridge/relay_request.hpp"

using namespace qvx::bridge;

TEST(RelayRequest, CompactJsonWithEscapingAndAddressForms) {
  auto v6 = [](const char* text) { return relay_host_text(asio::ip::make_address(text)); };
  struct Case { RelayRequest req; std::string json; };
  const Case cases[] = {
      {{"example.com", 443, RelayMode::tcp}, R"({"host":"example.com","port":443,"mode":"tcp"})"},
      {{"10.0.0.1", 0, RelayMode::tcp}, R"({"host":"10.0.0.1","port":0,"mode":"tcp"})"},
      {{"h", 65535, RelayMode::tcp}, R"({"host":"h","port":65535,"mode":"tcp"})"},
      {{v6("2001:0db8:0000:0000:0000:0000:0000:0001"), 80, RelayMode::tcp},
       R"({"host":"2001:db8::1","port":80,"mode":"tcp"})"},
      {{v6("fe80::1%1"), 22, RelayMode::tcp}, R"({"host":"fe80::1","port":22,"mode":"tcp"})"},
      {{v6("::ffff:192.0.2.7"), 1, RelayMode::tcp}, R"({"host":"::ffff:192.0.2.7","port":1,"mode":"tcp"})"},
      {{relay_host_text(asio::ip::make_address_v4(0xC0A8010A)), 8, RelayMode::tcp},
       R"({"host":"192.168.1.10","port":8,"mode":"tcp"})"},
      {{"a\"b\\c", 1, RelayMode::tcp}, R"({"host":"a\"b\\c","port":1,"mode":"tcp"})"},
      {{"tab\there\n\x01", 1, RelayMode::tcp}, R"({"host":"tab\there\n\u0001","port":1,"mode":"tcp"})"},
      {{"b\u00fccher.de", 1, RelayMode::tcp}, "{\"host\":\"b\u00fccher.de\",\"port\":1,\"mode\":\"tcp\"}"},
      {tun_relay_request(), R"({"host":"@tun","port":1,"mode":"tun"})"},
  };
  for (const auto& c : cases) {
    auto json = encode_relay_request(c.req);
    ASSERT_TRUE(json) << c.json;
    EXPECT_EQ(*json, c.json);
    auto back = decode_relay_request(*json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.req);
  }
}

TEST(RelayRequest, HostThatIsNotTextCannotBeEncoded) {
  auto json = encode_relay_request({"bad\xff.example", 80, RelayMode::tcp});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), "host is not valid UTF-8");
}

TEST(RelayRequest, DecodeRefusesMalformedRequests) {
  struct Case { std::string json, error; };
  const Case cases[] = {
      {R"({"port":1,"mode":"tcp"})", "missing field `host` at line 1 column 23"},
      {R"({"host":"h","mode":"tcp"})", "missing field `port` at line 1 column 25"},
      {R"({"host":"h","port":1})", "missing field `mode` at line 1 column 21"},
      {R"({"host":"h","port":65536,"mode":"tcp"})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"host":"h","port":-1,"mode":"tcp"})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"host":"h","port":1,"mode":"udp"})", "unknown variant `udp`, expected one of `tcp`, `tun` at line 1 column 33"},
      {R"({"host":"h","host":"i","port":1,"mode":"tcp"})", "duplicate field `host` at line 1 column 22"},
      {R"({"host":1,"port":1,"mode":"tcp"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"(["h",1,"tcp"])", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"host":"h","port":1,"mode":"tcp"} x)", "trailing characters at line 1 column 36"},
  };
  for (const auto& c : cases) {
    auto r = decode_relay_request(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  auto extra = decode_relay_request(R"({"x":[1],"host":"h","port":7,"mode":"tun"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (RelayRequest{"h", 7, RelayMode::tun}));
}

TEST(RelayStatus, EveryByteMapsToItsMeaning) {
  using K = RelayError::Kind;
  EXPECT_FALSE(relay_status_error(0));
  const std::pair<std::uint8_t, std::pair<K, std::string>> known[] = {
      {1, {K::AccessDenied, "access denied by the hub (revoked or unauthorized)"}},
      {2, {K::Unreachable, "hub could not reach the destination"}},
      {3, {K::Rejected, "relay request rejected"}},
      {4, {K::NotAllowed, "destination not in the hub relay allowlist"}},
      {5, {K::Busy, "relay busy"}},
      {6, {K::TunDisabled, "hub has the transparent-TUN gateway disabled"}},
  };
  for (const auto& [code, want] : known) {
    auto e = relay_status_error(code);
    ASSERT_TRUE(e) << int(code);
    EXPECT_EQ(e->kind(), want.first);
    EXPECT_EQ(e->message(), want.second);
    EXPECT_EQ(relay_status_code(want.first), code);  // the hub's side sends what the client reads
  }
  for (int code = 7; code <= 255; ++code) {
    auto e = relay_status_error(static_cast<std::uint8_t>(code));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), K::AccessDenied) << code;
    EXPECT_EQ(e->message(), "access denied by the hub (revoked or unauthorized)");
  }
  const auto t = RelayError::transport("hub closed the stream before replying");
  EXPECT_EQ(t.kind(), K::Transport);
  EXPECT_EQ(t.message(), "relay transport error: hub closed the stream before replying");
}
