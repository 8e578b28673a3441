// The binary screen frame: the only binary message of the protocol.
//
// Layout (all integers little-endian, no gaps):
//   [sid u32, host->server leg only] kind u8 (=1), seq u32, fw u16, fh u16, n u16,
//   then n tiles: x u16, y u16, w u16, h u16, len u32, len bytes of JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace lw::protocol {

inline constexpr std::uint8_t kFrameKind = 1;
inline constexpr std::size_t kSidPrefixSize = 4;
inline constexpr std::size_t kFrameHeaderSize = 11;  // kind..n, without the sid prefix
inline constexpr std::size_t kTileHeaderSize = 12;

// One JPEG piece of a frame. `data` is a view: the writer copies it, the reader
// points it into the buffer it was given.
struct FrameTile {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::span<const std::uint8_t> data;
};

// A frame as read back (without the sid prefix). Tiles view the read buffer,
// which must outlive the frame.
struct BinaryFrame {
  std::uint32_t seq = 0;
  std::uint16_t fw = 0;
  std::uint16_t fh = 0;
  std::vector<FrameTile> tiles;
};

// Writes a frame into one buffer reserved up front. With `with_sid` the frame
// starts with `sid` (the host->server form); otherwise `sid` is not written.
// Counts and lengths beyond 16/32 bits are the caller's to avoid (low bits kept).
std::vector<std::uint8_t> encode_binary_frame(bool with_sid, std::uint32_t sid, std::uint32_t seq,
                                              std::uint16_t fw, std::uint16_t fh,
                                              std::span<const FrameTile> tiles);
// The same, written over what `out` held; its storage is kept when it is large
// enough, so a buffer used again for each frame allocates nothing.
void encode_binary_frame_into(std::vector<std::uint8_t>& out, bool with_sid, std::uint32_t sid, std::uint32_t seq,
                              std::uint16_t fw, std::uint16_t fh, std::span<const FrameTile> tiles);

// Reads a frame without the sid prefix; refuses a wrong kind byte, truncated
// headers or tile data, and bytes left over after the last tile.
lw::Result<BinaryFrame> decode_binary_frame(std::span<const std::uint8_t> bytes);

// A host binary message split into its sid and the frame bytes to forward.
struct SidPrefixed {
  std::uint32_t sid = 0;
  std::span<const std::uint8_t> frame;  // views the input
};

// Refuses a message of 4 bytes or fewer (nothing to forward).
lw::Result<SidPrefixed> split_sid_prefix(std::span<const std::uint8_t> message);

// The 4 little-endian bytes of a sid prefix.
void write_sid_prefix(std::uint32_t sid, std::span<std::uint8_t, kSidPrefixSize> out);

}  // namespace lw::protocol
