#include "screen/tiles.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

namespace lw::screen {

bool tile_changed(std::size_t index, const TileComparison& cmp) {
  const TileGrid& g = cmp.grid;
  std::size_t x0 = kTileSize * (index % g.tiles_x);
  std::size_t y0 = kTileSize * (index / g.tiles_x);
  std::size_t y_end = std::min(y0 + kTileSize, g.height);
  std::size_t row_bytes = std::min(kTileSize, g.width - x0) * 4;
  std::size_t offset = y0 * g.stride() + x0 * 4;
  for (std::size_t y = y0; y < y_end; ++y, offset += g.stride()) {
    if (std::memcmp(cmp.current + offset, cmp.previous + offset, row_bytes) != 0) return true;
  }
  return false;
}

std::vector<std::uint8_t> change_mask(const TileGrid& grid, std::span<const std::uint8_t> current,
                                      std::span<const std::uint8_t> previous) {
  std::vector<std::uint8_t> mask(grid.tile_count(), 0);
  TileComparison cmp{grid, current.data(), previous.data()};
  // Each part writes only its own slots, so the mask keeps index order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, mask.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        mask[i] = tile_changed(i, cmp) ? 1 : 0;
                      }
                    });
  return mask;
}

TileBox unite(TileBox a, TileBox b) {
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
  const std::size_t rows = std::min(kTileSize, g.height - y0);
  const std::size_t cols = std::min(kTileSize, g.width - x0);
  const std::size_t row_bytes = cols * 4;
  auto row_at = [&](const std::uint8_t* base, std::size_t r) { return base + (y0 + r) * g.stride() + x0 * 4; };
  auto row_differs = [&](std::size_t r) {
    return std::memcmp(row_at(cmp.current, r), row_at(cmp.previous, r), row_bytes) != 0;
  };
  std::size_t top = 0;
  while (top < rows && !row_differs(top)) ++top;
  if (top == rows) return {};
  std::size_t bottom = rows;
  while (bottom > top + 1 && !row_differs(bottom - 1)) --bottom;

  std::size_t left = cols;
  std::size_t right = 0;
  auto pixel_differs = [](const std::uint8_t* a, const std::uint8_t* b, std::size_t c) {
    return std::memcmp(a + c * 4, b + c * 4, 4) != 0;
  };
  for (std::size_t r = top; r < bottom; ++r) {
    const std::uint8_t* a = row_at(cmp.current, r);
    const std::uint8_t* b = row_at(cmp.previous, r);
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
    if (left == 0 && right == cols) break;
  }
  return {static_cast<std::uint8_t>(left), static_cast<std::uint8_t>(top), static_cast<std::uint8_t>(right),
          static_cast<std::uint8_t>(bottom)};
}

}  // namespace

std::vector<TileBox> change_boxes(const TileGrid& grid, std::span<const std::uint8_t> current,
                                  std::span<const std::uint8_t> previous) {
  std::vector<TileBox> boxes(grid.tile_count());
  TileComparison cmp{grid, current.data(), previous.data()};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, boxes.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) boxes[i] = tile_box(i, cmp);
                    });
  return boxes;
}

std::vector<TileBox> change_boxes_in(const TileGrid& grid, std::span<const std::uint8_t> current,
                                     std::span<const std::uint8_t> previous, std::span<const PixelArea> areas) {
  std::vector<std::uint8_t> touched(grid.tile_count(), 0);
  for (const PixelArea& a : areas) {
    if (a.w == 0 || a.h == 0 || a.x >= grid.width || a.y >= grid.height) continue;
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
  std::vector<TileBox> boxes(grid.tile_count());
  TileComparison cmp{grid, current.data(), previous.data()};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, candidates.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        boxes[candidates[i]] = tile_box(candidates[i], cmp);
                      }
                    });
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
      if (!boxes.empty()) {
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
