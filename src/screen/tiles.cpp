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

std::vector<Piece> cut_pieces(const TileGrid& grid, std::span<const std::uint8_t> mask) {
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
      pieces.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(ty),
                        static_cast<std::uint32_t>(tx - start)});
    }
  }
  return pieces;
}

}  // namespace lw::screen
