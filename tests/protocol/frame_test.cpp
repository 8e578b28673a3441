// The binary screen frame: golden bytes, the sid prefix, and refusals of bad input.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "protocol/frame.h"

namespace lw::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kJpeg = {0xAA, 0xBB, 0xCC};

TEST(Frame, GoldenBytesWithSidPrefix) {
  const FrameTile tiles[] = {{64, 0, 64, 64, kJpeg}};
  const Bytes expected = {0x07, 0x00, 0x00, 0x00,  // sid 7
                          0x01,                    // kind
                          0x01, 0x00, 0x00, 0x00,  // seq 1
                          0x00, 0x05,              // fw 1280
                          0xd0, 0x02,              // fh 720
                          0x01, 0x00,              // one tile
                          0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00,  // x y w h
                          0x03, 0x00, 0x00, 0x00,                          // len 3
                          0xAA, 0xBB, 0xCC};
  EXPECT_EQ(encode_binary_frame(true, 7, 1, 1280, 720, tiles), expected);
}

TEST(Frame, EmptyFrameSizesAndPrefixEquivalence) {
  EXPECT_EQ(encode_binary_frame(true, 1, 2, 3, 4, {}).size(), 15u);
  EXPECT_EQ(encode_binary_frame(false, 1, 2, 3, 4, {}).size(), 11u);

  const Bytes big(5000, 0x5A);
  const FrameTile tiles[] = {{0, 0, 64, 64, kJpeg}, {65535, 65535, 1, 1, {}}, {128, 64, 64, 64, big}};
  const Bytes with = encode_binary_frame(true, 0xDEADBEEF, 0xFFFFFFFF, 65535, 1, tiles);
  const Bytes without = encode_binary_frame(false, 0xDEADBEEF, 0xFFFFFFFF, 65535, 1, tiles);
  EXPECT_EQ(Bytes(with.begin() + 4, with.end()), without);
  EXPECT_EQ(with.size(), 15u + 3 * 12 + kJpeg.size() + big.size());
}

TEST(Frame, ReadsBackTilesInOrderWithTheirBytes) {
  const Bytes big(5000, 0x5A);
  const FrameTile tiles[] = {{0, 0, 64, 64, kJpeg}, {65535, 1, 2, 3, {}}, {128, 64, 64, 64, big}};
  const Bytes message = encode_binary_frame(true, 42, 9, 1920, 1080, tiles);

  auto split = split_sid_prefix(message);
  ASSERT_TRUE(split.ok()) << split.error();
  EXPECT_EQ(split->sid, 42u);
  auto frame = decode_binary_frame(split->frame);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->seq, 9u);
  EXPECT_EQ(frame->fw, 1920);
  EXPECT_EQ(frame->fh, 1080);
  ASSERT_EQ(frame->tiles.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frame->tiles[i].x, tiles[i].x);
    EXPECT_EQ(frame->tiles[i].y, tiles[i].y);
    EXPECT_EQ(frame->tiles[i].w, tiles[i].w);
    EXPECT_EQ(frame->tiles[i].h, tiles[i].h);
    EXPECT_TRUE(std::ranges::equal(frame->tiles[i].data, tiles[i].data));
  }
}

TEST(Frame, RefusesEveryTruncationAndLeftoverBytes) {
  const FrameTile tiles[] = {{0, 0, 64, 64, kJpeg}, {64, 0, 64, 64, kJpeg}};
  const Bytes frame = encode_binary_frame(false, 0, 1, 128, 64, tiles);
  ASSERT_TRUE(decode_binary_frame(frame).ok());
  for (std::size_t n = 0; n < frame.size(); ++n) {
    EXPECT_FALSE(decode_binary_frame(std::span(frame).first(n)).ok()) << "length " << n;
  }
  Bytes longer = frame;
  longer.push_back(0);
  EXPECT_FALSE(decode_binary_frame(longer).ok());

  Bytes wrong_kind = frame;
  wrong_kind[0] = 2;
  EXPECT_FALSE(decode_binary_frame(wrong_kind).ok());

  // A header claiming 65535 tiles or a 4 GiB tile is refused, not trusted.
  Bytes many = encode_binary_frame(false, 0, 1, 1, 1, {});
  many[9] = many[10] = 0xFF;
  EXPECT_FALSE(decode_binary_frame(many).ok());
  Bytes huge = frame;
  huge[11 + 8] = huge[11 + 9] = huge[11 + 10] = huge[11 + 11] = 0xFF;
  EXPECT_FALSE(decode_binary_frame(huge).ok());
}

TEST(Frame, SidPrefixNeedsAFrameBehindIt) {
  for (std::size_t n : {0, 1, 4}) {
    const Bytes message(n, 1);
    EXPECT_FALSE(split_sid_prefix(message).ok()) << n;
  }
  const Bytes five = {0x01, 0x02, 0x03, 0x04, 0x01};
  auto split = split_sid_prefix(five);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->sid, 0x04030201u);
  EXPECT_EQ(split->frame.size(), 1u);

  std::array<std::uint8_t, kSidPrefixSize> prefix{};
  write_sid_prefix(0x04030201u, prefix);
  EXPECT_EQ(prefix, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace lw::protocol
