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
  // A challenge, then an auth bound to the channel the entry point names.
  const std::string channel_texts = "{\"t\":\"challenge\",\"salt\":\"s\",\"nonce\":\"n\"}\n{\"t\":\"auth\",\"proof\":\"" +
                                    protocol::channel_bound_proof(std::string(64, 'a'), "sha-256 02", "sha-256 01") +
                                    "\"}\n";
  for (int i = 0; i < 3000; ++i) {
    fuzz_signal_payload(mutate(payload, rng));
    fuzz_chunk_stream(mutate(pieces, rng));
    fuzz_turn_credentials(mutate(turn, rng));
    fuzz_topic_stream(mutate(stream, rng));
    fuzz_channel_proofs(mutate(channel_texts, rng));
    std::string noise(rng() % 300, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    fuzz_signal_payload("tq1:" + noise);
    fuzz_chunk_stream(noise);
    fuzz_turn_credentials(noise);
    fuzz_topic_stream(noise);
    fuzz_channel_proofs(noise);
  }
  fuzz_channel_proofs(channel_texts);
  fuzz_signal_payload(payload);
  SUCCEED();
}

}  // namespace
}  // namespace lw::p2p
