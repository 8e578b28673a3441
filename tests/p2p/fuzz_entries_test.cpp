// The fuzzing entry points over seeded random and mutated inputs, so a broken
// promise shows up in the ordinary suite too.
#include <gtest/gtest.h>

#include <random>

#include "p2p/chunking.h"
#include "p2p/fuzz_entries.h"
#include "p2p/signal_payload.h"
#include "protocol/hashes.h"

namespace lw::p2p {
namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) s[rng() % s.size()] = static_cast<char>(rng());
  return s;
}

TEST(FuzzEntries, SurviveRandomAndMutatedInputs) {
  std::mt19937 rng(11);
  const std::string payload = encode_signal_payload({"offer", "tqr-0123", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", ""});
  std::string pieces;
  const auto chunks = split_into_chunks(3, std::string(40'000, 'p'));
  for (const auto& p : *chunks) {
    for (std::size_t at = 0; at < p.size(); at += 200) {
      const std::string part = p.substr(at, 200);
      pieces += static_cast<char>(part.size());
      pieces += part;
    }
  }
  const std::string turn = R"([{"urls":["turn:a","stun:b"],"username":"u","credential":"c"},{"urls":"turns:x"}])";
  const std::string stream = "{\"event\":\"message\",\"time\":2000,\"message\":\"m\"}\n{\"event\":\"open\"}\r\n";
  // A connect, the challenge, the window's share and a confirmation.
  const std::string channel_texts =
      "{\"t\":\"connect\",\"id\":\"123456789\"}\n{\"t\":\"challenge\",\"salt\":\"s\",\"nonce\":\"n\",\"two_factor\":true}\n"
      "{\"t\":\"pake\",\"share\":\"04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3"
      "e42c9b4e6be662766e1eeb4116988ede5f912c\"}\n{}\n{\"t\":\"pake_confirm\",\"index\":0,\"confirm\":\"00\"}\n";
  for (int i = 0; i < 3000; ++i) {
    fuzz_signal_payload(mutate(payload, rng));
    fuzz_chunk_stream(mutate(pieces, rng));
    fuzz_turn_credentials(mutate(turn, rng));
    fuzz_topic_stream(mutate(stream, rng));
    fuzz_channel_sign_in(mutate(channel_texts, rng));
    std::string noise(rng() % 300, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    fuzz_signal_payload("tq1:" + noise);
    fuzz_chunk_stream(noise);
    fuzz_turn_credentials(noise);
    fuzz_topic_stream(noise);
    fuzz_channel_sign_in(noise);
  }
  fuzz_channel_sign_in(channel_texts);
  fuzz_signal_payload(payload);
  SUCCEED();
}

}  // namespace
}  // namespace lw::p2p
