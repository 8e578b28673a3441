#include "net/lan_discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>

#include "net_namespaces_guard.h"
#include "udp_test_socket.h"

namespace lw::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using lw::test::NetNamespacePair;
using namespace std::chrono_literals;

TEST(LanDiscoveryMessages, QueriesAreWrittenCompactAndReadStrictly) {
  EXPECT_EQ(encode_query(Query::for_id("123456789")), R"({"q":"id","id":"123456789"})");
  EXPECT_EQ(encode_query(Query::server()), R"({"q":"server"})");
  EXPECT_EQ(encode_query(Query::any()), R"({"q":"any"})");

  EXPECT_EQ(parse_query(R"({"id":"42","q":"id","x":[1]})"), Query::for_id("42"));
  EXPECT_EQ(parse_query(R"( {"q":"any"} )"), Query::any());
  for (const std::string& bad : std::vector<std::string>{
           "", "{", "[]", "\"any\"", R"({"q":"ID"})", R"({"q":"id"})", R"({"q":"id","id":7})", R"({"q":"any"} x)",
           R"({"id":null,"name":"a","server":"http://a","is_server":true})", "\xff\xfe", R"({"q":"any","n":"\xff"})",
           std::string(R"({"q":"any"})") + '\0', std::string(R"({"q":"any"} )") + '\0' + "x"})
    EXPECT_FALSE(parse_query(bad)) << bad;
}

TEST(LanDiscoveryMessages, AnswersAreCheckedBeforeUse) {
  const Answer full{"123456789", "Office PC", "http://192.168.1.20:21118", true};
  EXPECT_EQ(serialize_answer(full),
            R"({"id":"123456789","name":"Office PC","server":"http://192.168.1.20:21118","is_server":true})");
  EXPECT_EQ(serialize_answer(Answer{std::nullopt, "n", "https://x", false}),
            R"({"id":null,"name":"n","server":"https://x","is_server":false})");
  EXPECT_EQ(parse_answer(serialize_answer(full)), full);
  EXPECT_EQ(parse_answer(R"({"name":"n","server":"https://x","is_server":false,"extra":{"a":1}})"),
            (Answer{std::nullopt, "n", "https://x", false}));
  EXPECT_EQ(answers_json({full}), "[" + serialize_answer(full) + "]");

  for (const std::string& bad : std::vector<std::string>{
           R"({"id":null,"name":"n","server":"http://x","is_server":true} x)",  // trailing text
           std::string(R"({"id":null,"name":"n","server":"http://x","is_server":true})") + '\0',
           R"({"id":null,"name":"n","server":"http://x"})",                      // no is_server
           R"({"id":null,"name":"n","server":"http://x","is_server":"yes"})",
           R"({"id":"12345","name":"n","server":"http://x","is_server":true})",   // id too short
           R"({"id":"1234567890123","name":"n","server":"http://x","is_server":true})",
           R"({"id":"12345a","name":"n","server":"http://x","is_server":true})",
           R"({"id":123456,"name":"n","server":"http://x","is_server":true})",
           R"({"name":"n","server":"ftp://x","is_server":true})",
           R"({"name":"n","server":"http://","is_server":true})",
           R"({"name":"n","server":"http://a b","is_server":true})",
           R"({"name":"n","server":"http://a\nb","is_server":true})",
           R"({"name":5,"server":"http://x","is_server":true})",
       })
    EXPECT_FALSE(parse_answer(bad)) << bad;
}

TEST(LanDiscoveryResponder, Decisions) {
  const auto ip = asio::ip::make_address_v4("192.168.1.20");
  LanAnnouncement pc{"Desk", "http://127.0.0.1:21118", "123456789", true, 21118};

  EXPECT_EQ(answer_query(Query::any(), pc, ip), (Answer{"123456789", "Desk", "http://192.168.1.20:21118", true}));
  EXPECT_EQ(answer_query(Query::for_id("123456789"), pc, ip),
            (Answer{"123456789", "Desk", "http://192.168.1.20:21118", true}));
  EXPECT_FALSE(answer_query(Query::for_id("123456780"), pc, ip));

  pc.server = "https://relay.example.net";  // announced server differs from the LAN address
  EXPECT_EQ(answer_query(Query::server(), pc, ip), (Answer{"123456789", "Desk", "http://192.168.1.20:21118", true}));
  EXPECT_EQ(answer_query(Query::any(), pc, ip)->server, "https://relay.example.net");
  EXPECT_FALSE(answer_query(Query::server(), pc, std::nullopt));  // nothing to connect to

  pc.server_running = false;
  EXPECT_FALSE(answer_query(Query::server(), pc, ip));
  pc.server = "";
  EXPECT_FALSE(answer_query(Query::any(), pc, ip));
  EXPECT_FALSE(answer_query(Query::for_id("123456789"), pc, ip));
  pc.server = "http://localhost:21118";
  pc.id.reset();
  EXPECT_FALSE(answer_query(Query::for_id("123456789"), pc, ip));
  EXPECT_EQ(answer_query(Query::any(), pc, ip), (Answer{std::nullopt, "Desk", "http://192.168.1.20:21118", false}));

  EXPECT_EQ(advertised_url("http://127.0.0.1:1/localhost", ip), "http://192.168.1.20:1/192.168.1.20");
  EXPECT_EQ(advertised_url("http://127.0.0.1:1", std::nullopt), "http://127.0.0.1:1");
}

TEST(LanDiscoveryResponder, TriesAHeldPortAgainAtJitteredGrowingWaits) {
  const ResponderOptions o;  // 2 s, doubling up to 60 s
  auto wait = [&](int failures, double share) { return discovery_retry_wait(o, failures, share); };
  EXPECT_EQ(wait(1, 0.0), 1s);  // never at once
  EXPECT_GT(wait(1, 0.999), 1.99s);
  EXPECT_LT(wait(1, 0.999), 2s);
  EXPECT_EQ(wait(3, 0.0), 4s);
  for (int failures : {6, 7, 50, 1000}) {
    EXPECT_EQ(wait(failures, 0.0), 30s) << failures;
    EXPECT_LT(wait(failures, 0.999), 60s) << failures;
  }
  EXPECT_EQ(discovery_off_reason(asio::error::address_in_use, 21119), "another program holds UDP port 21119");
}

TEST(LanDiscovery, TypedAddresses) {
  EXPECT_EQ(typed_address_target("192.168.1.20"), udp::endpoint(asio::ip::make_address("192.168.1.20"), 21119));
  EXPECT_EQ(typed_address_target(" 192.168.1.20:21118 "), udp::endpoint(asio::ip::make_address("192.168.1.20"), 21119));
  EXPECT_EQ(typed_address_target("[::1]:80"), udp::endpoint(asio::ip::make_address("::1"), 21119));
  for (const char* not_address : {"123456789", "", "192.168.1.20:", "192.168.1.20:x", "host.lan", "1.2.3.4:5:6"})
    EXPECT_FALSE(typed_address_target(not_address)) << not_address;
}

// A responder running on side B of a namespace pair.
class ResponderOnB {
 public:
  ResponderOnB(const NetNamespacePair& pair, LanAnnouncement announced)
      : announcement_(std::make_shared<host::Locked<LanAnnouncement>>(std::move(announced))) {
    std::promise<void> bound;
    thread_ = pair.spawn_in(NetNamespacePair::B, [this, &bound] {
      asio::co_spawn(io_, run_discovery_responder(announcement_), asio::detached);
      io_.poll();  // the socket is bound inside this namespace before anyone queries
      bound.set_value();
      io_.run();
    });
    bound.get_future().wait();
  }
  ~ResponderOnB() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  SharedLanAnnouncement announcement_;
  std::thread thread_;
};

TEST(LanDiscovery, QueryAndAnswerAcrossTheLink) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  ResponderOnB responder(*pair, LanAnnouncement{"pc-b", "http://127.0.0.1:21118", "123456789", true, 21118});
  const udp::endpoint b(asio::ip::make_address(NetNamespacePair::kAddressB), kDiscoveryPort);

  pair->run_in(NetNamespacePair::A, [&] {
    const auto targets = discovery_targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], udp::endpoint(asio::ip::address_v4::broadcast(), kDiscoveryPort));
    EXPECT_EQ(targets[1], udp::endpoint(asio::ip::make_address(NetNamespacePair::kBroadcast), kDiscoveryPort));

    // Two targets, two rounds: B answers up to four times, listed once. (The
    // answers take milliseconds here, a second or more on a busy machine.)
    auto servers = discover_blocking(targets, Query::server(), 3s, false);
    EXPECT_EQ(servers, (std::vector<Answer>{{"123456789", "pc-b", "http://10.211.0.2:21118", true}}));

    auto by_id = discover_blocking(targets, Query::for_id("123456789"), 3s, false);
    EXPECT_EQ(by_id, (std::vector<Answer>{{"123456789", "pc-b", "http://10.211.0.2:21118", true}}));
    EXPECT_TRUE(discover_blocking(targets, Query::for_id("999999999"), 300ms, false).empty());

    // A typed address: the first answer ends the call long before the time-out.
    const auto started = std::chrono::steady_clock::now();
    auto typed = discover_blocking({*typed_address_target("10.211.0.2:21118")}, Query::any(), 30s, true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].server, "http://10.211.0.2:21118");
  });
}

TEST(LanDiscovery, ResponderSurvivesJunkAndAnswersOnlyQueries) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  ResponderOnB responder(*pair, LanAnnouncement{"pc-b", "http://127.0.0.1:21118", "123456789", true, 21118});
  pair->run_in(NetNamespacePair::A, [&] {
    lw::test::UdpTestSocket socket;
    const std::string junk[] = {
        std::string("\x00\x01\xff{", 4),
        std::string(1500, '{'),
        "{\"q\":\"any\"" + std::string(1100, ' ') + "}",  // a query, but over the responder's buffer
        R"({"id":null,"name":"pc-a","server":"http://10.211.0.1:21118","is_server":true})",  // an answer
        R"({"q":"who"})",
        std::string(),
        std::string(R"({"q":"any"})") + '\0',  // a query, but for the text after it
    };
    for (const auto& bytes : junk) {
      socket.send_to(bytes, NetNamespacePair::kAddressB, kDiscoveryPort);
      EXPECT_FALSE(socket.receive(150ms)) << "answered junk of " << bytes.size() << " bytes";
    }
    ASSERT_TRUE(socket.send_to(encode_query(Query::any()), NetNamespacePair::kAddressB, kDiscoveryPort));
    auto reply = socket.receive(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(parse_answer(reply->bytes), (Answer{"123456789", "pc-b", "http://10.211.0.2:21118", true}));
    EXPECT_FALSE(socket.receive(200ms)) << "more than one datagram for one query";
  });
}

TEST(LanDiscovery, QuerierTakesOnlyValidAnswersOnce) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  constexpr std::uint16_t kFakePort = 21120;
  const std::string valid_b = R"({"id":"555555","name":"b","server":"http://10.211.0.2:21118","is_server":true})";
  const std::string other_id = R"({"id":"666666","name":"c","server":"http://10.211.0.2:21118","is_server":false})";
  const std::string nul_after =
      std::string(R"({"id":"777777","name":"d","server":"http://10.211.0.2:21118","is_server":false})") + '\0';
  std::promise<void> bound;
  auto fake_bound = bound.get_future();
  std::thread fake = pair->spawn_in(NetNamespacePair::B, [&] {
    lw::test::UdpTestSocket socket(kFakePort);
    bound.set_value();
    for (int round = 0; round < 2; ++round) {
      auto query = socket.receive(20s);
      if (!query) return;
      for (const std::string& bytes : {std::string("\xde\xad"), std::string(3000, 'x'),
                                       valid_b.substr(0, valid_b.size() - 1) + std::string(2100, ' ') + "}",
                                       valid_b + " trailing", std::string(R"({"id":"1","name":"x","server":"http://x","is_server":true})"),
                                       nul_after, valid_b, valid_b, other_id})
        socket.reply(*query, bytes);
    }
  });
  pair->run_in(NetNamespacePair::A, [&] {
    const udp::endpoint target(asio::ip::make_address(NetNamespacePair::kAddressB), kFakePort);
    // Queries sent before the fake is bound would be refused.
    ASSERT_EQ(fake_bound.wait_for(20s), std::future_status::ready);
    auto answers = discover_blocking({target}, Query::any(), 3s, false);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], parse_answer(valid_b));
    EXPECT_EQ(answers[1], parse_answer(other_id));  // same server, different id: both listed
  });
  fake.join();
}

}  // namespace
}  // namespace lw::net
