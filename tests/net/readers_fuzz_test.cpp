// The readers of outside bytes over seeded random and mutated inputs: they
// never crash, and what they accept keeps its promises.
#include <gtest/gtest.h>

#include <random>

#include "net/internet_exposure.h"
#include "net/lan_discovery.h"
#include "net/team_code.h"
#include "net/wake_on_lan.h"

namespace lw::net {
namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) s[rng() % s.size()] = static_cast<char>(rng());
  return s;
}

TEST(NetReaders, SurviveRandomAndMutatedInputs) {
  std::mt19937 rng(12);
  const std::string answer = serialize_answer({"123456789", "Desk", "http://192.168.1.20:21118", true});
  const std::string query = encode_query(Query::for_id("123456789"));
  const std::string line = "INF |  https://alpha-beta.trycloudflare.com  |";
  for (int i = 0; i < 4000; ++i) {
    std::string noise(rng() % 200, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    for (const std::string& bytes : {mutate(answer, rng), noise}) {
      if (auto a = parse_answer(bytes)) {
        EXPECT_EQ(parse_answer(serialize_answer(*a)), a);
        EXPECT_TRUE(a->server.starts_with("http://") || a->server.starts_with("https://"));
        if (a->id) {
          EXPECT_TRUE(a->id->size() >= 6 && a->id->size() <= 12);
        }
      }
    }
    for (const std::string& bytes : {mutate(query, rng), noise}) {
      if (auto q = parse_query(bytes)) {
        EXPECT_EQ(parse_query(encode_query(*q)), q);
      }
    }
    for (const std::string& bytes : {mutate(line, rng), noise}) {
      if (auto url = tunnel_address_in(bytes)) {
        EXPECT_TRUE(url->starts_with("https://") && url->ends_with(kQuickTunnelSuffix));
        EXPECT_EQ(url->find_first_of(" \t\r\n\"|"), std::string::npos);
      }
    }
    for (const std::string& bytes : {mutate("00:11:22:AA:BB:CC", rng), noise}) {
      if (auto mac = parse_mac(bytes)) {
        EXPECT_EQ((*mac)[0] & 1, 0);
      }
    }
    if (auto code = normalize_team_code(noise)) {
      EXPECT_EQ(team_topic(*code).size(), 17u);
    }
  }
}

}  // namespace
}  // namespace lw::net
