// JPEG encoding of a frame's pieces on the work pool: one compressor per
// worker and one output buffer per piece slot, both reused frame after frame,
// and no copy of the pixels (the encoder reads the rows in place).
// A piece narrowed to its changed pixels is encoded from the chroma block
// around them; a piece whose pixels are all grey becomes a greyscale JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "screen/screen_source.h"
#include "screen/tiles.h"

namespace lw::screen {

class WorkPool;

// Below this quality the chroma is subsampled 4:2:0; from it on it is kept 4:4:4.
inline constexpr std::uint8_t kFullChromaQuality = 92;
// Pieces up to this many pixels get Huffman tables made for them.
inline constexpr std::size_t kOptimisedHuffmanMaxPixels = 64 * 64 * 2;

struct EncodedPiece {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t w = 0;
  std::size_t h = 0;
  // One complete JPEG image of w x h; empty when the encoder failed.
  std::span<const std::uint8_t> jpeg;
};

class JpegEncoder {
 public:
  // Pieces are encoded on `pool` (which must outlive the encoder), or on the
  // caller alone without one.
  explicit JpegEncoder(WorkPool* pool = nullptr);
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // One result per piece, in the order of `pieces`. The JPEG bytes stay valid
  // until the next call. A piece that fails to encode is logged and comes back
  // without bytes.
  std::span<const EncodedPiece> encode_jpeg_parallel(std::span<const Piece> pieces,
                                                     const CapturedFrame& frame, std::uint8_t quality);

 private:
  struct Compressor;
  struct Compressors;
  struct OutputBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    unsigned long capacity = 0;
  };

  EncodedPiece encode_one(const Piece& piece, const CapturedFrame& frame, std::uint8_t quality,
                          OutputBuffer& out, Compressors& compressors);

  WorkPool* pool_;
  // One per worker of the pool, the caller first.
  std::vector<Compressors> compressors_;
  std::vector<OutputBuffer> buffers_;
  std::vector<EncodedPiece> results_;
};

}  // namespace lw::screen
