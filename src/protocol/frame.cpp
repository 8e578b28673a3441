#include "protocol/frame.h"

#include <string>

namespace lw::protocol {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

std::vector<std::uint8_t> encode_binary_frame(bool with_sid, std::uint32_t sid, std::uint32_t seq,
                                              std::uint16_t fw, std::uint16_t fh,
                                              std::span<const FrameTile> tiles) {
  std::vector<std::uint8_t> out;
  encode_binary_frame_into(out, with_sid, sid, seq, fw, fh, tiles);
  return out;
}

void encode_binary_frame_into(std::vector<std::uint8_t>& out, bool with_sid, std::uint32_t sid, std::uint32_t seq,
                              std::uint16_t fw, std::uint16_t fh, std::span<const FrameTile> tiles) {
  std::size_t capacity = kSidPrefixSize + kFrameHeaderSize;
  for (const FrameTile& t : tiles) capacity += kTileHeaderSize + t.data.size();
  out.clear();
  out.reserve(capacity);
  if (with_sid) put_u32(out, sid);
  out.push_back(kFrameKind);
  put_u32(out, seq);
  put_u16(out, fw);
  put_u16(out, fh);
  put_u16(out, static_cast<std::uint16_t>(tiles.size()));
  for (const FrameTile& t : tiles) {
    put_u16(out, t.x);
    put_u16(out, t.y);
    put_u16(out, t.w);
    put_u16(out, t.h);
    put_u32(out, static_cast<std::uint32_t>(t.data.size()));
    out.insert(out.end(), t.data.begin(), t.data.end());
  }
}

lw::Result<BinaryFrame> decode_binary_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize) {
    return lw::fail("frame header truncated: " + std::to_string(bytes.size()) + " of " +
                    std::to_string(kFrameHeaderSize) + " bytes");
  }
  if (bytes[0] != kFrameKind) {
    return lw::fail("unknown frame kind " + std::to_string(bytes[0]));
  }
  BinaryFrame frame;
  frame.seq = get_u32(&bytes[1]);
  frame.fw = get_u16(&bytes[5]);
  frame.fh = get_u16(&bytes[7]);
  const std::uint16_t n = get_u16(&bytes[9]);
  // Every tile needs at least its header, so a count the bytes cannot hold is
  // refused before reserving anything for it.
  std::size_t pos = kFrameHeaderSize;
  if (std::size_t{n} * kTileHeaderSize > bytes.size() - pos) {
    return lw::fail("frame claims " + std::to_string(n) + " tiles but holds only " +
                    std::to_string(bytes.size()) + " bytes");
  }
  frame.tiles.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    if (bytes.size() - pos < kTileHeaderSize) {
      return lw::fail("tile " + std::to_string(i) + " header truncated");
    }
    const std::uint8_t* h = &bytes[pos];
    FrameTile tile{get_u16(h), get_u16(h + 2), get_u16(h + 4), get_u16(h + 6), {}};
    const std::uint32_t len = get_u32(h + 8);
    pos += kTileHeaderSize;
    if (bytes.size() - pos < len) {
      return lw::fail("tile " + std::to_string(i) + " data truncated: " +
                      std::to_string(bytes.size() - pos) + " of " + std::to_string(len) +
                      " bytes");
    }
    tile.data = bytes.subspan(pos, len);
    pos += len;
    frame.tiles.push_back(tile);
  }
  if (pos != bytes.size()) {
    return lw::fail(std::to_string(bytes.size() - pos) + " bytes after the last tile");
  }
  return frame;
}

lw::Result<SidPrefixed> split_sid_prefix(std::span<const std::uint8_t> message) {
  if (message.size() <= kSidPrefixSize) {
    return lw::fail("binary message of " + std::to_string(message.size()) +
                    " bytes holds no frame after its sid");
  }
  return SidPrefixed{get_u32(message.data()), message.subspan(kSidPrefixSize)};
}

void write_sid_prefix(std::uint32_t sid, std::span<std::uint8_t, kSidPrefixSize> out) {
  out[0] = static_cast<std::uint8_t>(sid);
  out[1] = static_cast<std::uint8_t>(sid >> 8);
  out[2] = static_cast<std::uint8_t>(sid >> 16);
  out[3] = static_cast<std::uint8_t>(sid >> 24);
}

}  // namespace lw::protocol
