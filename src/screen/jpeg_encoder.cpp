#include "screen/jpeg_encoder.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <turbojpeg.h>

#include <algorithm>

#include "core/log.h"

namespace lw::screen {

// A TurboJPEG compressor belongs to one thread at a time.
struct JpegEncoder::Compressor {
  tjhandle handle = nullptr;
  Compressor() = default;
  Compressor(const Compressor&) : Compressor() {}  // never shares a handle
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (handle != nullptr) tjDestroy(handle);
  }
  tjhandle get() {
    if (handle == nullptr) handle = tjInitCompress();
    return handle;
  }
};

JpegEncoder::JpegEncoder() = default;
JpegEncoder::~JpegEncoder() = default;

EncodedPiece JpegEncoder::encode_one(const Piece& piece, const CapturedFrame& frame,
                                     std::uint8_t quality, OutputBuffer& out) {
  EncodedPiece result;
  result.x = kTileSize * piece.tx;
  result.y = kTileSize * piece.ty;
  if (piece.count == 0 || result.x >= frame.width || result.y >= frame.height ||
      frame.pixels.size() < frame.width * frame.height * 4) {
    lw::logger("ostrane_host::video")->warn("jpeg encode failed: piece outside the frame");
    return result;
  }
  result.w = std::min<std::size_t>(kTileSize * piece.count, frame.width - result.x);
  result.h = std::min<std::size_t>(kTileSize, frame.height - result.y);

  int subsampling = quality < kFullChromaQuality ? TJSAMP_420 : TJSAMP_444;
  int w = static_cast<int>(result.w);
  int h = static_cast<int>(result.h);
  unsigned long needed = tjBufSize(w, h, subsampling);
  if (out.capacity < needed) {
    out.bytes.reset(new unsigned char[needed]);
    out.capacity = needed;
  }
  tjhandle tj = compressors_.local().get();
  const std::size_t stride = frame.width * 4;
  const unsigned char* src = frame.pixels.data() + result.y * stride + result.x * 4;
  unsigned char* dst = out.bytes.get();
  unsigned long size = out.capacity;
  // The rows are read in place through the frame's stride; the buffer is large
  // enough for any image of this size, so it is never reallocated.
  int rc = tj == nullptr ? -1
                         : tjCompress2(tj, src, w, static_cast<int>(stride), h, TJPF_RGBA, &dst, &size,
                                       subsampling, quality, TJFLAG_NOREALLOC);
  if (rc != 0) {
    lw::logger("ostrane_host::video")
        ->warn("jpeg encode failed: {}", tj == nullptr ? tjGetErrorStr2(nullptr) : tjGetErrorStr2(tj));
    size = 0;
  }
  result.jpeg = std::span<const std::uint8_t>(out.bytes.get(), size);
  return result;
}

std::span<const EncodedPiece> JpegEncoder::encode_jpeg_parallel(std::span<const Piece> pieces,
                                                                const CapturedFrame& frame,
                                                                std::uint8_t quality) {
  if (buffers_.size() < pieces.size()) buffers_.resize(pieces.size());
  results_.assign(pieces.size(), EncodedPiece{});
  // Each part writes only its own slots, so the results keep the pieces' order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        results_[i] = encode_one(pieces[i], frame, quality, buffers_[i]);
                      }
                    });
  return results_;
}

}  // namespace lw::screen
