// The signal payload codec: what it writes, what it reads back, and every text it refuses.
#include <gtest/gtest.h>

#include <string>

#include "p2p/base64.h"
#include "p2p/deflate.h"
#include "p2p/signal_payload.h"
#include "p2p/topics.h"

namespace lw::p2p {
namespace {

std::string payload_of_json(std::string_view json) {
  return std::string(kSignalPrefix) + base64_encode(deflate_raw(json));
}

TEST(SignalPayload, WritesCompactJsonWithRelayOnlyWhenSet) {
  EXPECT_EQ(envelope_json({"answer", "", "v=0\r\n", ""}), R"({"t":"answer","reply":"","sdp":"v=0\r\n"})");
  EXPECT_EQ(envelope_json({"offer", "tqr-1", "s\"\\", "https://relay.example"}),
            R"({"t":"offer","reply":"tqr-1","sdp":"s\"\\","relay":"https://relay.example"})");
}

TEST(SignalPayload, RoundTripsEnvelopesOfEverySize) {
  const Envelope cases[] = {
      {"offer", "tqr-0123456789abcdef01234567", "v=0\r\na=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n", ""},
      {"answer", "", "", "https://relay.example"},
      {"", "", "é ✓ \x01", ""},
      // The largest record that still fits under the inflate limit.
      {"offer", "r", std::string(kMaxInflatedEnvelope - std::string_view(R"({"t":"offer","reply":"r","sdp":""})").size(), 'x'), ""},
  };
  for (const auto& e : cases) {
    const std::string payload = encode_signal_payload(e);
    ASSERT_TRUE(payload.starts_with("tq1:"));
    EXPECT_EQ((payload.size() - 4) % 4, 0u);
    auto back = decode_signal_payload(payload);
    ASSERT_TRUE(back.has_value()) << e.sdp.size();
    EXPECT_EQ(*back, e);
  }
}

TEST(SignalPayload, RefusesEveryMalformedText) {
  const std::string good = encode_signal_payload({"offer", "tqr-1", "sdp", ""});
  const std::string b64 = good.substr(4);
  std::string unpadded = b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, b64) << "choose an envelope whose Base64 is padded";
  std::string url_safe = b64;
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  const std::string cases[] = {
      "",
      "tq",
      "tq1:",
      "TQ1:" + b64,
      " " + good,
      good + "\n",
      "tq1:" + unpadded,
      "tq1:" + b64 + "====",
      "tq1:" + b64.substr(0, 4) + " " + b64.substr(4),
      "tq1:" + base64_encode("not a deflate stream at all"),
      "tq1:" + base64_encode(deflate_raw(R"({"t":"offer","reply":"x","sdp":"s"})").substr(0, 10)),
      "tq1:" + base64_encode(deflate_raw(R"({"t":"offer","sdp":"s"})") + "trailing"),
      payload_of_json(R"({"t":"offer","reply":"x"})"),
      payload_of_json(R"({"reply":"x","sdp":"s"})"),
      payload_of_json(R"({"t":"offer","t":"offer","sdp":"s"})"),
      payload_of_json(R"({"t":"offer","sdp":"s","sdp":"s"})"),
      payload_of_json(R"({"t":"offer","sdp":"s","relay":"a","relay":"b"})"),
      payload_of_json(R"({"t":1,"sdp":"s"})"),
      payload_of_json(R"({"t":"offer","sdp":"s","reply":null})"),
      payload_of_json("{\"t\":\"offer\",\"sdp\":\"\xff\"}"),
      payload_of_json(R"({"t":"offer","sdp":"s"} x)"),
      payload_of_json(R"([{"t":"offer","sdp":"s"}])"),
      payload_of_json(""),
  };
  for (const auto& text : cases) EXPECT_FALSE(decode_signal_payload(text).has_value()) << text;
  if (url_safe != b64) {
    EXPECT_FALSE(decode_signal_payload("tq1:" + url_safe).has_value());
  }
}

TEST(SignalPayload, ReadsPayloadsOfAnotherDeflateImplementation) {
  // Made by Node's zlib (the viewer side of the browser tests).
  auto e = decode_signal_payload(
      "tq1:q1YqUbJSyk9LSy1S0lEqSi3IqVSyUiopLNI1MDQyNjE1M7ewTExKTklNg/GVdJSKUwqUrJTKbA1iimLy8m11FQwVjBQ8/RQ8A0wUDI3M9Qz0DPQMQXJKtQA=");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (Envelope{"offer", "tqr-0123456789abcdef01234567", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n", ""}));
}

TEST(SignalPayload, ReadsDefaultsUnknownMembersAndSurroundingWhiteSpace) {
  auto e = decode_signal_payload(payload_of_json(" \t\r\n{\"sdp\":\"s\",\"extra\":[1,{\"t\":2}],\"t\":\"answer\"}\n "));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (Envelope{"answer", "", "s", ""}));
}

TEST(SignalPayload, InflatesNoMoreThanTheLimit) {
  const std::string record = R"({"t":"offer","sdp":"s"})";
  // A complete record followed by white space up to and past the limit still reads.
  std::string padded = record + std::string(kMaxInflatedEnvelope - record.size() + 4096, ' ');
  auto e = decode_signal_payload(payload_of_json(padded));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->sdp, "s");
  // A record cut by the limit does not.
  const std::string long_sdp = R"({"t":"offer","sdp":")" + std::string(kMaxInflatedEnvelope, 'a') + "\"}";
  EXPECT_FALSE(decode_signal_payload(payload_of_json(long_sdp)).has_value());
  // The cap holds for a stream of any declared size: 16 MiB of zeros stops at the limit.
  auto inflated = inflate_raw(deflate_raw(std::string(16u << 20, '\0')), kMaxInflatedEnvelope);
  ASSERT_TRUE(inflated.has_value());
  EXPECT_EQ(inflated->size(), kMaxInflatedEnvelope);
}

TEST(SignalPayload, HostServesOnlyWellFormedOffers) {
  const std::string reply = new_reply_topic();
  EXPECT_TRUE(is_acceptable_offer({"offer", reply, "v=0", ""}));
  EXPECT_TRUE(is_acceptable_offer({"offer", "tqr-", "v=0", ""}));
  EXPECT_TRUE(is_acceptable_offer({"offer", reply, std::string(kMaxOfferSdp, 's'), ""}));
  const Envelope refused[] = {
      {"answer", reply, "v=0", ""},       {"Offer", reply, "v=0", ""},       {"offer", "", "v=0", ""},
      {"offer", "TQR-abc", "v=0", ""},    {"offer", "tqp-abc", "v=0", ""},   {"offer", "tqr-a/../b", "v=0", ""},
      {"offer", reply, "", ""},           {"offer", reply, std::string(kMaxOfferSdp + 1, 's'), ""},
      {"offer", reply, "v=0\xff", ""},
  };
  for (const auto& e : refused) EXPECT_FALSE(is_acceptable_offer(e)) << e.t << " " << e.reply;
}

TEST(Base64, IsCanonical) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_decode("").value(), "");
  EXPECT_EQ(base64_decode("Zm8=").value(), "fo");
  EXPECT_EQ(base64_decode("+/8=").value(), "\xfb\xff");
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "=Zg=", "Zm 9v", "Zm9v\n", "-_8="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Topics, DeriveHostAndReplyTopics) {
  const std::string topic = p2p_topic("123456789");
  EXPECT_EQ(topic.size(), 28u);
  EXPECT_TRUE(topic.starts_with("tqp-"));
  EXPECT_EQ(topic.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(p2p_topic("0123456789"), topic);
  EXPECT_NE(p2p_topic(" 123456789"), topic);
  // Fixed across machines and runs: the digest of "gannetry-p2p:123456789".
  EXPECT_EQ(topic, "tqp-713dc7974108c4581493b378");

  const std::string a = new_reply_topic();
  const std::string b = new_reply_topic();
  EXPECT_EQ(a.size(), 28u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_reply_topic(a));
  EXPECT_TRUE(is_reply_topic("tqr-"));
  for (const char* bad : {"", "TQR-abc", "tqp-abc", "tqr-../x", "tqr-a b", "tqr-A"}) EXPECT_FALSE(is_reply_topic(bad)) << bad;
}

TEST(Topics, SignalBaseUrlFollowsTheEnvironment) {
  unsetenv("OSTRANE_SIGNAL_URL");
  EXPECT_EQ(signal_base_url(), "https://ntfy.sh");
  setenv("OSTRANE_SIGNAL_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(signal_base_url(), "http://127.0.0.1:9/");
  setenv("OSTRANE_SIGNAL_URL", "", 1);
  EXPECT_EQ(signal_base_url(), "");
  setenv("OSTRANE_SIGNAL_URL", "\xff", 1);
  EXPECT_EQ(signal_base_url(), "https://ntfy.sh");
  unsetenv("OSTRANE_SIGNAL_URL");
}

}  // namespace
}  // namespace lw::p2p
