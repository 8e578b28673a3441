/*
 * Finds which 64 x 64 tiles of an RGBA picture differ from an earlier one, boxes each change as
 * tightly as the bytes allow, and cuts a tile mask into row runs for JPEG encoding. change_mask,
 * change_boxes and change_boxes_in split their per-tile work through for_tiles, which hands
 * batches of indexes to a WorkPool or runs them inline. Each tile writes only its own output slot,
 * so the batches need no locking. cut_pieces then reads a mask and, optionally, the boxes, both in
 * tile index order, and gives pieces whose box coordinates are relative to the run's left edge.
 */
#include "screen/tiles.h"

#include <algorithm>
#include <cstring>

#include "screen/work_pool.h"

namespace lw::screen {

namespace {

// Tiles compared per item of the pool's job: up to a few hundred microseconds
// of work, so that the tiles of a small change are compared without waking
// anyone.
constexpr std::size_t kTilesPerItem = 64;

// Runs body(i) for every i in [0, n), in items of kTilesPerItem indexes; each
// index is handled once, whoever runs it.
template <class F>
void for_tiles(std::size_t n, WorkPool* pool, F body) {
  // Rounded up so a partial last batch still runs: n = 130 gives 3 items, the last covering
  // indexes 128 and 129; n = 0 gives none.
  const std::size_t items = (n + kTilesPerItem - 1) / kTilesPerItem;
  // The second parameter is unused; the inline path passes 0 for it.
  auto run = [&](std::size_t item, std::size_t) {
    // The last item is clipped to n so no index past the end is visited.
    const std::size_t end = std::min(n, (item + 1) * kTilesPerItem);
    for (std::size_t i = item * kTilesPerItem; i < end; ++i) body(i);
  };
  if (pool == nullptr) {
    for (std::size_t item = 0; item < items; ++item) run(item, 0);
  } else {
    pool->for_each(items, run);
  }
}

}  // namespace

bool tile_changed(std::size_t index, const TileComparison& cmp) {
  const TileGrid& g = cmp.grid;
  std::size_t x0 = kTileSize * (index % g.tiles_x);
  std::size_t y0 = kTileSize * (index / g.tiles_x);
  std::size_t y_end = std::min(y0 + kTileSize, g.height);
  // Edge tiles are clipped: for a 100 pixel wide picture tiles_x is 2, and tile 1 starts at x0 =
  // 64 and compares only 36 pixels, 144 bytes, per row.
  std::size_t row_bytes = std::min(kTileSize, g.width - x0) * 4;
  // Both pictures are read at the same offset, so both must be laid out with the grid's stride.
  std::size_t offset = y0 * g.stride() + x0 * 4;
  for (std::size_t y = y0; y < y_end; ++y, offset += g.stride()) {
    if (std::memcmp(cmp.current + offset, cmp.previous + offset, row_bytes) != 0) return true;
  }
  return false;
}

std::vector<std::uint8_t> change_mask(const TileGrid& grid, std::span<const std::uint8_t> current,
                                      std::span<const std::uint8_t> previous, WorkPool* pool) {
  std::vector<std::uint8_t> mask(grid.tile_count(), 0);
  TileComparison cmp{grid, current.data(), previous.data()};
  // Each index writes only its own slot, so the mask keeps index order.
  for_tiles(mask.size(), pool, [&](std::size_t i) { mask[i] = tile_changed(i, cmp) ? 1 : 0; });
  return mask;
}

TileBox unite(TileBox a, TileBox b) {
  // An empty box would pull the minimum corner to 0, so it is returned around rather than merged.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

namespace {

// The box of one tile: the first and last differing rows by whole-row compares,
// then the columns, narrowed from both ends only as far as still unknown.
TileBox tile_box(std::size_t index, const TileComparison& cmp) {
  const TileGrid& g = cmp.grid;
  const std::size_t x0 = kTileSize * (index % g.tiles_x);
  const std::size_t y0 = kTileSize * (index / g.tiles_x);
  // rows and cols are the tile's clipped size, at most 64, so every box coordinate fits the uint8
  // fields of TileBox.
  const std::size_t rows = std::min(kTileSize, g.height - y0);
  const std::size_t cols = std::min(kTileSize, g.width - x0);
  const std::size_t row_bytes = cols * 4;
  auto row_at = [&](const std::uint8_t* base, std::size_t r) { return base + (y0 + r) * g.stride() + x0 * 4; };
  auto row_differs = [&](std::size_t r) {
    return std::memcmp(row_at(cmp.current, r), row_at(cmp.previous, r), row_bytes) != 0;
  };
  std::size_t top = 0;
  while (top < rows && !row_differs(top)) ++top;
  // No row differs: the tile is unchanged and the empty box says so.
  if (top == rows) return {};
  // bottom is exclusive and never drops below top + 1, since row top is already known to differ.
  std::size_t bottom = rows;
  while (bottom > top + 1 && !row_differs(bottom - 1)) --bottom;

  // left starts past the end and right before the start, so the first row walked sets both.
  std::size_t left = cols;
  std::size_t right = 0;
  auto pixel_differs = [](const std::uint8_t* a, const std::uint8_t* b, std::size_t c) {
    return std::memcmp(a + c * 4, b + c * 4, 4) != 0;
  };
  for (std::size_t r = top; r < bottom; ++r) {
    // A row without a difference has nothing to narrow (one fast compare
    // instead of a pixel walk from each end).
    if (r != top && r + 1 != bottom && !row_differs(r)) continue;
    const std::uint8_t* a = row_at(cmp.current, r);
    const std::uint8_t* b = row_at(cmp.previous, r);
    // Only columns left of the current left can move it, so the walk stops there; the right walk
    // mirrors this from the end.
    for (std::size_t c = 0; c < left; ++c) {
      if (pixel_differs(a, b, c)) {
        left = c;
        break;
      }
    }
    for (std::size_t c = cols; c > right; --c) {
      if (pixel_differs(a, b, c - 1)) {
        right = c;
        break;
      }
    }
    // Once the box spans the tile's full width no later row can widen it.
    if (left == 0 && right == cols) break;
  }
  // Example: if only pixel (5, 10) of a tile differs, top is 10, bottom 11, left 5 and right 6,
  // giving the box {5, 10, 6, 11}.
  return {static_cast<std::uint8_t>(left), static_cast<std::uint8_t>(top), static_cast<std::uint8_t>(right),
          static_cast<std::uint8_t>(bottom)};
}

}  // namespace

std::vector<TileBox> change_boxes(const TileGrid& grid, std::span<const std::uint8_t> current,
                                  std::span<const std::uint8_t> previous, WorkPool* pool) {
  std::vector<TileBox> boxes(grid.tile_count());
  TileComparison cmp{grid, current.data(), previous.data()};
  for_tiles(boxes.size(), pool, [&](std::size_t i) { boxes[i] = tile_box(i, cmp); });
  return boxes;
}

std::vector<TileBox> change_boxes_in(const TileGrid& grid, std::span<const std::uint8_t> current,
                                     std::span<const std::uint8_t> previous, std::span<const PixelArea> areas,
                                     WorkPool* pool) {
  // A tile touched by several areas is marked once, so it is compared once.
  std::vector<std::uint8_t> touched(grid.tile_count(), 0);
  for (const PixelArea& a : areas) {
    // Areas of zero size or starting outside the picture add nothing; the rest are clipped to it.
    if (a.w == 0 || a.h == 0 || a.x >= grid.width || a.y >= grid.height) continue;
    // The last tile column touched: an area at x = 60 with w = 10 ends at pixel 69, so tile
    // columns 0 and 1 are marked.
    const std::size_t tx1 = (std::min(a.x + a.w, grid.width) - 1) / kTileSize;
    const std::size_t ty1 = (std::min(a.y + a.h, grid.height) - 1) / kTileSize;
    for (std::size_t ty = a.y / kTileSize; ty <= ty1; ++ty) {
      for (std::size_t tx = a.x / kTileSize; tx <= tx1; ++tx) touched[ty * grid.tiles_x + tx] = 1;
    }
  }
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < touched.size(); ++i) {
    if (touched[i]) candidates.push_back(i);
  }
  // Tiles that are not candidates keep the default empty box, which means unchanged.
  std::vector<TileBox> boxes(grid.tile_count());
  TileComparison cmp{grid, current.data(), previous.data()};
  // Candidates are distinct, so every batch still writes slots that no other batch writes.
  for_tiles(candidates.size(), pool, [&](std::size_t i) { boxes[candidates[i]] = tile_box(candidates[i], cmp); });
  return boxes;
}

std::vector<Piece> cut_pieces(const TileGrid& grid, std::span<const std::uint8_t> mask,
                              std::span<const TileBox> boxes) {
  std::vector<Piece> pieces;
  for (std::size_t ty = 0; ty < grid.tiles_y; ++ty) {
    const std::uint8_t* row = mask.data() + ty * grid.tiles_x;
    std::size_t tx = 0;
    while (tx < grid.tiles_x) {
      if (row[tx] == 0) {
        ++tx;
        continue;
      }
      std::size_t start = tx;
      while (tx < grid.tiles_x && row[tx] != 0 && tx - start < kMaxPieceTiles) ++tx;
      Piece piece{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(ty),
                  static_cast<std::uint32_t>(tx - start)};
      // Without boxes x1 stays 0, so the whole run is to be sent.
      if (!boxes.empty()) {
        // Start values lie beyond every possible box so the first tile sets them; x is measured
        // from the run's left edge, at most 64 x 8 = 512, which fits the uint16 fields of Piece.
        std::size_t left = kTileSize * kMaxPieceTiles, top = kTileSize, right = 0, bottom = 0;
        for (std::size_t i = start; i < tx; ++i) {
          const TileBox b = boxes[ty * grid.tiles_x + i].empty() ? kWholeTile : boxes[ty * grid.tiles_x + i];
          const std::size_t offset = kTileSize * (i - start);
          left = std::min(left, offset + b.x0);
          right = std::max(right, offset + b.x1);
          top = std::min<std::size_t>(top, b.y0);
          bottom = std::max<std::size_t>(bottom, b.y1);
        }
        piece.x0 = static_cast<std::uint16_t>(left);
        piece.y0 = static_cast<std::uint16_t>(top);
        piece.x1 = static_cast<std::uint16_t>(right);
        piece.y1 = static_cast<std::uint16_t>(bottom);
      }
      pieces.push_back(piece);
    }
  }
  return pieces;
}

}  // namespace lw::screen
