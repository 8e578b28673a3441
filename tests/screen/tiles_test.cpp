#include "screen/tiles.h"

#include <gtest/gtest.h>

#include "video_test_support.h"

namespace lw::screen {
namespace {

TEST(TileGrid, CoversFramesThatAreNoMultipleOf64) {
  struct Case {
    std::size_t w, h, tiles_x, tiles_y;
  };
  for (auto c : {Case{1920, 1080, 30, 17}, Case{1366, 768, 22, 12}, Case{64, 64, 1, 1}, Case{1, 1, 1, 1}}) {
    auto g = TileGrid::of(c.w, c.h);
    EXPECT_EQ(g.tiles_x, c.tiles_x) << c.w;
    EXPECT_EQ(g.tiles_y, c.tiles_y) << c.h;
  }
}

TEST(ChangeMask, MarksExactlyTheTilesWithADifferentByte) {
  // 1366 x 1080: a 22-pixel right column and a 56-row bottom row.
  auto a = test::gradient_frame(1366, 1080);
  auto grid = TileGrid::of(1366, 1080);
  auto b = a;
  EXPECT_EQ(change_mask(grid, a.pixels, b.pixels), std::vector<std::uint8_t>(grid.tile_count(), 0));

  auto touch = [&](std::size_t x, std::size_t y, std::size_t byte) { b.pixels[(y * 1366 + x) * 4 + byte] ^= 1; };
  touch(100, 10, 3);     // one alpha byte: tile (1, 0)
  touch(1365, 1079, 0);  // the last pixel: the bottom-right tile
  touch(1344, 63, 1);    // first pixel of the right column, last row of tile row 0
  auto mask = change_mask(grid, a.pixels, b.pixels);
  std::vector<std::uint8_t> want(grid.tile_count(), 0);
  want[1] = 1;
  want[grid.tile_count() - 1] = 1;
  want[21] = 1;
  EXPECT_EQ(mask, want);
  for (std::size_t i = 0; i < grid.tile_count(); ++i) {
    EXPECT_EQ(tile_changed(i, {grid, b.pixels.data(), a.pixels.data()}), want[i] == 1) << i;
  }
}

TEST(TileGrid, FitsInAFrameOnlyWhileEveryCountFits16Bits) {
  struct Case {
    std::size_t w, h;
    bool fits;
  };
  // 16384 x 16384 cuts into at most 256 rows x 128 pieces; 65535 x 65535 could
  // need 1024 x 512, more than a frame can count.
  for (auto c : {Case{1920, 1080, true}, Case{16384, 16384, true}, Case{65535, 1, true},
                 Case{65536, 1, false}, Case{1, 65536, false}, Case{65535, 65535, false},
                 Case{64 * 255 * 2, 64 * 257, true}, Case{64 * 255 * 2, 64 * 258, false}}) {
    EXPECT_EQ(fits_in_a_frame(c.w, c.h), c.fits) << c.w << " x " << c.h;
  }
}

TEST(CutPieces, SplitsRunsRowByRowIntoAtMostEightTiles) {
  auto grid = TileGrid::of(64 * 12, 64 * 3);
  std::vector<std::uint8_t> mask(grid.tile_count(), 0);
  for (std::size_t x = 0; x < 11; ++x) mask[x] = 1;  // row 0: a run of 11
  mask[12 + 2] = 1;                                 // row 1: two single tiles
  mask[12 + 4] = 1;
  mask[24 + 11] = 1;  // row 2: the last column only; runs never cross rows
  std::vector<Piece> want = {{0, 0, 8}, {8, 0, 3}, {2, 1, 1}, {4, 1, 1}, {11, 2, 1}};
  EXPECT_EQ(cut_pieces(grid, mask), want);

  std::vector<std::uint8_t> all(grid.tile_count(), 1);
  std::vector<Piece> full = {{0, 0, 8}, {8, 0, 4}, {0, 1, 8}, {8, 1, 4}, {0, 2, 8}, {8, 2, 4}};
  EXPECT_EQ(cut_pieces(grid, all), full);
  EXPECT_TRUE(cut_pieces(grid, std::vector<std::uint8_t>(grid.tile_count(), 0)).empty());
}

TEST(ChangeBoxes, HoldExactlyTheChangedPixelsOfEachTile) {
  auto a = test::gradient_frame(1366, 1080);
  auto grid = TileGrid::of(1366, 1080);
  auto b = a;
  auto touch = [&](std::size_t x, std::size_t y, std::size_t byte) { b.pixels[(y * 1366 + x) * 4 + byte] ^= 1; };
  touch(70, 5, 0);  // tile 1: two pixels far apart
  touch(120, 40, 3);
  touch(1365, 1079, 2);  // the last pixel of the narrow, short corner tile
  touch(64 * 3, 0, 1);   // tile 3: its first pixel only
  auto boxes = change_boxes(grid, b.pixels, a.pixels);
  ASSERT_EQ(boxes.size(), grid.tile_count());
  std::vector<TileBox> want(grid.tile_count());
  want[1] = {6, 5, 57, 41};
  want[3] = {0, 0, 1, 1};
  want[grid.tile_count() - 1] = {21, 55, 22, 56};
  EXPECT_EQ(boxes, want);
  EXPECT_EQ(unite(want[1], want[3]), (TileBox{0, 0, 57, 41}));
  EXPECT_EQ(unite(TileBox{}, want[3]), want[3]);
}

TEST(CutPieces, NarrowsEachRunToTheBoxAroundItsTiles) {
  auto grid = TileGrid::of(64 * 12, 64 * 2);
  std::vector<std::uint8_t> mask(grid.tile_count(), 0);
  std::vector<TileBox> boxes(grid.tile_count());
  mask[2] = mask[3] = 1;  // a run of two: the box spans both tiles
  boxes[2] = {60, 10, 64, 20};
  boxes[3] = {0, 30, 5, 31};
  mask[12 + 5] = 1;  // marked without a box: the whole tile
  std::vector<Piece> want = {{2, 0, 2, 60, 10, 69, 31}, {5, 1, 1, 0, 0, 64, 64}};
  EXPECT_EQ(cut_pieces(grid, mask, boxes), want);
}

}  // namespace
}  // namespace lw::screen
