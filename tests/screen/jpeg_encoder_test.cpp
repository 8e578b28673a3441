#include "screen/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <turbojpeg.h>

#include "video_test_support.h"

namespace lw::screen {
namespace {

TEST(JpegEncoder, PiecesHaveTheirRectanglesAndDecodeCloseToTheSource) {
  auto frame = test::gradient_frame(1366, 1080);
  // A right-edge piece (22-pixel last tile) and a bottom-row piece (56 rows).
  std::vector<Piece> pieces = {{16, 0, 6}, {0, 16, 8}, {5, 3, 1}};
  JpegEncoder encoder;
  auto out = encoder.encode_jpeg_parallel(pieces, frame, 80);
  ASSERT_EQ(out.size(), 3u);
  struct Rect {
    std::size_t x, y, w, h;
  };
  const Rect want[] = {{1024, 0, 342, 64}, {0, 1024, 512, 56}, {320, 192, 64, 64}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].x, want[i].x);
    EXPECT_EQ(out[i].y, want[i].y);
    EXPECT_EQ(out[i].w, want[i].w);
    EXPECT_EQ(out[i].h, want[i].h);
    auto decoded = test::decode_jpeg(out[i].jpeg);
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(decoded->width, static_cast<int>(want[i].w));
    EXPECT_EQ(decoded->height, static_cast<int>(want[i].h));
    EXPECT_LE(test::max_channel_error(*decoded, frame, want[i].x, want[i].y), 24) << i;
  }
}

TEST(JpegEncoder, FullChromaFromTheRefinementQualityOn) {
  auto frame = test::gradient_frame(256, 128);
  std::vector<Piece> piece = {{0, 0, 4}};
  JpegEncoder encoder;
  struct Case {
    std::uint8_t quality;
    int subsampling;
  };
  for (auto c : {Case{30, TJSAMP_420}, Case{80, TJSAMP_420}, Case{91, TJSAMP_420}, Case{92, TJSAMP_444}}) {
    auto out = encoder.encode_jpeg_parallel(piece, frame, c.quality);
    auto decoded = test::decode_jpeg(out[0].jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->subsampling, c.subsampling) << int(c.quality);
  }
}

TEST(JpegEncoder, KeepsThePiecesInOrderWhateverTheWorkers) {
  // Every piece gets its own colour, so a swapped result shows.
  const std::size_t w = 64 * 30, h = 64 * 17;
  auto frame = test::solid_frame(w, h, 0, 0, 0);
  std::vector<Piece> pieces;
  for (std::uint32_t ty = 0; ty < 17; ++ty) {
    for (std::uint32_t tx = 0; tx < 30; tx += 2) {
      pieces.push_back({tx, ty, 2});
      test::fill_rect(frame, tx * 64, ty * 64, 128, 64, static_cast<std::uint8_t>(tx * 8),
                      static_cast<std::uint8_t>(ty * 15), 200);
    }
  }
  JpegEncoder encoder;
  for (int round = 0; round < 3; ++round) {  // buffers are reused between calls
    auto out = encoder.encode_jpeg_parallel(pieces, frame, 65);
    ASSERT_EQ(out.size(), pieces.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].x, pieces[i].tx * 64u);
      ASSERT_EQ(out[i].y, pieces[i].ty * 64u);
      auto decoded = test::decode_jpeg(out[i].jpeg);
      ASSERT_TRUE(decoded);
      ASSERT_LE(test::max_channel_error(*decoded, frame, out[i].x, out[i].y), 6) << i;
    }
  }
}

TEST(JpegEncoder, APieceOutsideTheFrameComesBackEmpty) {
  auto frame = test::solid_frame(100, 100, 1, 2, 3);
  std::vector<Piece> pieces = {{0, 0, 1}, {5, 0, 1}, {0, 1, 1}};
  JpegEncoder encoder;
  auto out = encoder.encode_jpeg_parallel(pieces, frame, 65);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].jpeg.empty());
  EXPECT_TRUE(out[1].jpeg.empty());
  EXPECT_FALSE(out[2].jpeg.empty());  // (0, 64): 36 rows
  EXPECT_EQ(out[2].h, 36u);
}

TEST(JpegEncoder, NarrowedPiecesKeepWholeChromaBlocks) {
  auto frame = test::gradient_frame(1366, 1080);
  // Changed pixels (70, 70) to (100, 75) of tile (1, 1), and the right-edge
  // tile's last columns (a 22-pixel tile).
  std::vector<Piece> pieces = {{1, 1, 1, 6, 6, 36, 11}, {21, 0, 1, 20, 60, 22, 64}};
  JpegEncoder encoder;
  struct Case {
    std::uint8_t quality;
    std::array<std::size_t, 4> first, second;  // x, y, w, h
  };
  for (auto c : {Case{80, {64, 64, 48, 16}, {1360, 48, 6, 16}}, Case{92, {64, 64, 40, 16}, {1360, 56, 6, 8}}}) {
    auto out = encoder.encode_jpeg_parallel(pieces, frame, c.quality);
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& want = i == 0 ? c.first : c.second;
      EXPECT_EQ((std::array<std::size_t, 4>{out[i].x, out[i].y, out[i].w, out[i].h}), want) << int(c.quality);
      auto decoded = test::decode_jpeg(out[i].jpeg);
      ASSERT_TRUE(decoded);
      EXPECT_LE(test::max_channel_error(*decoded, frame, out[i].x, out[i].y), 24);
    }
  }
}

TEST(JpegEncoder, GreyPiecesAreGreyscaleAndSmallOnesStaySmall) {
  auto frame = test::solid_frame(512, 128, 255, 255, 255);
  test::fill_rect(frame, 70, 70, 9, 14, 0, 0, 0);  // a black character cell on white
  test::fill_rect(frame, 300, 0, 64, 64, 200, 10, 10);
  JpegEncoder encoder;
  // Small (optimised tables) and large (standard ones) pieces, interleaved so
  // that both kinds of compressor are reused on the workers.
  std::vector<Piece> pieces = {{1, 1, 1, 0, 0, 16, 16}, {0, 0, 8}, {1, 1, 1}, {4, 0, 1, 44, 0, 64, 64}, {0, 1, 8}};
  for (int round = 0; round < 3; ++round) {
    auto out = encoder.encode_jpeg_parallel(pieces, frame, 80);
    const int want[] = {TJSAMP_GRAY, TJSAMP_420, TJSAMP_GRAY, TJSAMP_420, TJSAMP_GRAY};
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto decoded = test::decode_jpeg(out[i].jpeg);
      ASSERT_TRUE(decoded) << i;
      EXPECT_EQ(decoded->subsampling, want[i]) << i;
      EXPECT_LE(test::mean_channel_error(*decoded, frame, out[i].x, out[i].y), 4.0) << i;
    }
    // A keystroke's worth of change costs a few hundred bytes, not a whole tile.
    EXPECT_LT(out[0].jpeg.size(), 300u);
    EXPECT_LT(out[0].jpeg.size(), out[2].jpeg.size());
  }
}

}  // namespace
}  // namespace lw::screen
