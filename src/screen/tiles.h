// The 64 x 64 tile grid of a frame, change detection between two captures and
// the cutting of a send mask into JPEG pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lw::screen {

class WorkPool;

inline constexpr std::size_t kTileSize = 64;
// The longest run of tiles in one JPEG piece.
inline constexpr std::size_t kMaxPieceTiles = 8;

struct TileGrid {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t tiles_x = 0;
  std::size_t tiles_y = 0;

  static TileGrid of(std::size_t width, std::size_t height) {
    return {width, height, (width + kTileSize - 1) / kTileSize, (height + kTileSize - 1) / kTileSize};
  }
  std::size_t tile_count() const { return tiles_x * tiles_y; }
  std::size_t stride() const { return width * 4; }
  bool operator==(const TileGrid&) const = default;
};

// Whether a picture of this size can travel in one frame: the frame header holds
// its size in 16 bits each and its piece count in 16 bits, and the most pieces a
// change can cut into (every other tile of every row) must stay within that.
inline bool fits_in_a_frame(std::size_t width, std::size_t height) {
  constexpr std::size_t kMax = 0xFFFF;
  if (width > kMax || height > kMax) return false;
  TileGrid g = TileGrid::of(width, height);
  return g.tiles_y * ((g.tiles_x + 1) / 2) <= kMax;
}

// Two RGBA pictures of the same grid, compared tile by tile.
struct TileComparison {
  TileGrid grid;
  const std::uint8_t* current = nullptr;
  const std::uint8_t* previous = nullptr;
};

// Whether any byte (alpha included) of the tile differs; stops at the first
// differing row.
bool tile_changed(std::size_t index, const TileComparison& cmp);

// One flag (0 or 1) per tile in index order, computed on `pool` (on the
// caller alone without one). Both pictures must hold grid.width x grid.height
// x 4 bytes.
std::vector<std::uint8_t> change_mask(const TileGrid& grid, std::span<const std::uint8_t> current,
                                      std::span<const std::uint8_t> previous, WorkPool* pool = nullptr);

// The pixels of one tile that changed: columns [x0, x1) and rows [y0, y1) in
// the tile's own coordinates. Empty (x1 == 0) when nothing changed.
struct TileBox {
  std::uint8_t x0 = 0;
  std::uint8_t y0 = 0;
  std::uint8_t x1 = 0;
  std::uint8_t y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const TileBox&) const = default;
};
inline constexpr TileBox kWholeTile{0, 0, kTileSize, kTileSize};

// The smallest box holding both (an empty one adds nothing).
TileBox unite(TileBox a, TileBox b);

// Per tile in index order, the box around the pixels whose bytes (alpha
// included) differ; empty for an unchanged tile. Computed on `pool` (on the
// caller alone without one).
std::vector<TileBox> change_boxes(const TileGrid& grid, std::span<const std::uint8_t> current,
                                  std::span<const std::uint8_t> previous, WorkPool* pool = nullptr);

// A rectangle of a picture, in its pixels.
struct PixelArea {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t w = 0;
  std::size_t h = 0;
};

// change_boxes when only `areas` can have changed: the tiles they touch are
// compared, every other one is taken as unchanged.
std::vector<TileBox> change_boxes_in(const TileGrid& grid, std::span<const std::uint8_t> current,
                                     std::span<const std::uint8_t> previous, std::span<const PixelArea> areas,
                                     WorkPool* pool = nullptr);

// A run of `count` tiles of tile row `ty` starting at column `tx`. When `x1` is
// not 0 only the pixels [x0, x1) x [y0, y1), relative to the run's top-left
// corner, need to be sent.
struct Piece {
  std::uint32_t tx = 0;
  std::uint32_t ty = 0;
  std::uint32_t count = 0;
  std::uint16_t x0 = 0;
  std::uint16_t y0 = 0;
  std::uint16_t x1 = 0;
  std::uint16_t y1 = 0;
  bool operator==(const Piece&) const = default;
};

// Row by row from the top, left to right: every run of marked tiles becomes
// pieces of at most kMaxPieceTiles tiles. With `boxes` (one per tile) each
// piece is narrowed to the box around its tiles' boxes; a marked tile with an
// empty box counts as wholly changed.
std::vector<Piece> cut_pieces(const TileGrid& grid, std::span<const std::uint8_t> mask,
                              std::span<const TileBox> boxes = {});

}  // namespace lw::screen
