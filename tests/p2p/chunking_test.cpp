// Cutting binary messages into DataChannelChunk pieces and putting them back together.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "p2p/chunking.h"

namespace lw::p2p {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 251);
  return s;
}

std::string piece(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::string_view payload) {
  std::string out;
  write_chunk(out, {id, index, count}, payload);
  return out;
}

TEST(Chunking, SplitsAtTheLimitAndReadsBack) {
  struct Case {
    std::size_t size;
    std::uint16_t count;
    std::size_t last_payload;
  };
  const Case cases[] = {{0, 1, 0}, {1, 1, 1}, {15'992, 1, 15'992}, {15'993, 2, 1}, {31'984, 2, 15'992},
                        {(1u << 20) + 1, 66, (1u << 20) + 1 - 65 * 15'992}};
  for (const auto& c : cases) {
    const std::string message = pattern(c.size);
    auto pieces = split_into_chunks(7, message);
    ASSERT_TRUE(pieces.has_value());
    ASSERT_EQ(pieces->size(), c.count) << c.size;
    for (std::uint16_t i = 0; i < c.count; ++i) {
      const auto chunk = read_chunk((*pieces)[i]);
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(chunk->header.msg_id, 7u);
      EXPECT_EQ(chunk->header.index, i);
      EXPECT_EQ(chunk->header.count, c.count);
      EXPECT_LE((*pieces)[i].size(), kMaxChunkSize);
      if (i + 1 < c.count) {
        EXPECT_EQ(chunk->payload.size(), kMaxChunkPayload);
      }
    }
    EXPECT_EQ((*pieces).back().size(), 8 + c.last_payload) << c.size;

    // In reverse order, every piece but the completing one twice: one whole message.
    ChunkReassembler r;
    std::vector<std::string> delivered;
    for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) {
      const int times = std::next(it) == pieces->rend() ? 1 : 2;
      for (int k = 0; k < times; ++k) {
        if (auto whole = r.accept(*it)) delivered.push_back(std::move(*whole));
      }
    }
    ASSERT_EQ(delivered.size(), 1u) << c.size;
    EXPECT_TRUE(delivered[0] == message) << c.size;
    EXPECT_EQ(r.partial_messages(), 0u);
    EXPECT_EQ(r.held_bytes(), 0u);
  }
  EXPECT_EQ(piece(0x04030201, 0x0605, 0x0807, "x"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08x", 9));
  EXPECT_FALSE(chunk_count(65'535u * kMaxChunkPayload + 1).has_value());
}

TEST(Chunking, InterleavedMessagesAndCountZero) {
  ChunkReassembler r;
  EXPECT_EQ(r.accept(piece(1, 1, 2, "b")), std::nullopt);
  EXPECT_EQ(r.accept(piece(2, 0, 2, "c")), std::nullopt);
  EXPECT_EQ(r.accept(piece(9, 5, 0, "whole")).value(), "whole");
  EXPECT_EQ(r.accept(piece(2, 1, 2, "d")).value(), "cd");
  EXPECT_EQ(r.accept(piece(1, 0, 2, "a")).value(), "ab");
}

TEST(Chunking, RefusesBadPieces) {
  ChunkReassembler r;
  EXPECT_EQ(r.accept(std::string("\x01\x00\x00", 3)), std::nullopt);  // no whole header
  EXPECT_EQ(r.accept(piece(1, 3, 3, "x")), std::nullopt);             // index == count
  EXPECT_EQ(r.accept(piece(1, 0xFFFF, 2, "x")), std::nullopt);
  EXPECT_EQ(r.partial_messages(), 0u);
  // The first piece fixes the count: a later piece beyond it is not taken.
  EXPECT_EQ(r.accept(piece(4, 0, 2, "a")), std::nullopt);
  EXPECT_EQ(r.accept(piece(4, 2, 3, "c")), std::nullopt);
  EXPECT_EQ(r.accept(piece(4, 1, 3, "b")).value(), "ab");
  EXPECT_EQ(r.refused_pieces(), 4u);
}

TEST(Chunking, BoundsWhatOneChannelHoldsAndDropsTheOldestPartialMessage) {
  ChunkReassembler r({.max_pieces = 4, .max_bytes = 3 * kMaxChunkPayload});
  const std::string full(kMaxChunkPayload, 'f');
  // A count that could never fit is refused at once.
  EXPECT_EQ(r.accept(piece(1, 0, 5, "x")), std::nullopt);
  EXPECT_EQ(r.partial_messages(), 0u);

  // Piece bound: four one-byte pieces of four messages, then a fifth message.
  for (std::uint32_t id = 10; id < 14; ++id) EXPECT_EQ(r.accept(piece(id, 0, 2, "x")), std::nullopt);
  EXPECT_EQ(r.held_pieces(), 4u);
  EXPECT_EQ(r.accept(piece(14, 0, 2, "x")), std::nullopt);
  EXPECT_EQ(r.held_pieces(), 4u);
  EXPECT_EQ(r.dropped_messages(), 1u);
  EXPECT_EQ(r.accept(piece(10, 1, 2, "y")), std::nullopt) << "message 10 was dropped, its second piece starts anew";
  EXPECT_EQ(r.accept(piece(11, 1, 2, "y")), std::nullopt) << "message 11 was dropped to make room";
  EXPECT_EQ(r.accept(piece(14, 1, 2, "y")).value(), "xy");

  // Byte bound: full pieces push older messages out; the newest one completes.
  ChunkReassembler b({.max_pieces = 100, .max_bytes = 3 * kMaxChunkPayload});
  EXPECT_EQ(b.accept(piece(1, 0, 2, full)), std::nullopt);
  EXPECT_EQ(b.accept(piece(2, 0, 3, full)), std::nullopt);
  EXPECT_EQ(b.accept(piece(2, 1, 3, full)), std::nullopt);
  EXPECT_EQ(b.held_bytes(), 3 * kMaxChunkPayload);
  const auto whole = b.accept(piece(2, 2, 3, "end"));  // message 1 goes first, then it fits
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 2 * kMaxChunkPayload + 3);
  EXPECT_EQ(b.dropped_messages(), 1u);
  EXPECT_EQ(b.held_bytes(), 0u);
}

TEST(Chunking, SurvivesArbitraryPieces) {
  std::mt19937 rng(5);
  ChunkReassembler r({.max_pieces = 64, .max_bytes = 1u << 20});
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(rng() % 40, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() % 4);  // small ids, indices and counts collide often
    (void)r.accept(bytes);
    ASSERT_LE(r.held_pieces(), 64u);
    ASSERT_LE(r.held_bytes(), 1u << 20);
  }
}

}  // namespace
}  // namespace lw::p2p
