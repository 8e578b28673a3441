#include "screen/jpeg_encoder.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>

#include "core/log.h"
#include "screen/work_pool.h"

namespace lw::screen {

namespace {

auto video_log() { return lw::logger("ostrane_host::video"); }

std::size_t align_down(std::size_t v, std::size_t a) { return v / a * a; }
std::size_t align_up(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// Whether every pixel of the rectangle has equal red, green and blue.
bool all_grey(const CapturedFrame& frame, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  const std::size_t stride = frame.width * 4;
  for (std::size_t r = 0; r < h; ++r) {
    const std::uint8_t* p = frame.pixels.data() + (y + r) * stride + x * 4;
    for (std::size_t c = 0; c < w; ++c, p += 4) {
      if (p[0] != p[1] || p[1] != p[2]) return false;
    }
  }
  return true;
}

// The library's errors end the encode of one piece: it jumps back to the
// encoder, which abandons the image and keeps the compressor for the next one.
struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorJump*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings are not worth a log line per piece

}  // namespace

// One libjpeg compressor, used by one thread at a time, and the destination that
// writes into the piece's reused output buffer.
struct JpegEncoder::Compressor {
  jpeg_compress_struct cinfo{};
  ErrorJump err{};
  jpeg_destination_mgr dest{};
  OutputBuffer* out = nullptr;
  bool created = false;

  Compressor() = default;
  Compressor(const Compressor&) : Compressor() {}  // never shares the library's state
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
  }

  bool ready() {
    if (created) return true;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.emit_message = on_message;
    if (setjmp(err.jump) != 0) return false;
    jpeg_create_compress(&cinfo);
    cinfo.client_data = this;
    dest.init_destination = [](j_compress_ptr c) {
      auto* self = static_cast<Compressor*>(c->client_data);
      c->dest->next_output_byte = self->out->bytes.get();
      c->dest->free_in_buffer = self->out->capacity;
    };
    dest.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      // The buffer was sized for the worst case; should it still run out it grows.
      auto* self = static_cast<Compressor*>(c->client_data);
      OutputBuffer& o = *self->out;
      const unsigned long used = o.capacity;
      std::unique_ptr<unsigned char[]> bigger(new unsigned char[used * 2]);
      std::memcpy(bigger.get(), o.bytes.get(), used);
      o.bytes = std::move(bigger);
      o.capacity = used * 2;
      c->dest->next_output_byte = o.bytes.get() + used;
      c->dest->free_in_buffer = o.capacity - used;
      return TRUE;
    };
    dest.term_destination = [](j_compress_ptr) {};
    cinfo.dest = &dest;
    created = true;
    return true;
  }
};

struct JpegEncoder::Compressors {
  Compressor standard;
  Compressor optimised;
};

JpegEncoder::JpegEncoder(WorkPool* pool) : pool_(pool), compressors_(pool ? pool->threads() + 1 : 1) {}
JpegEncoder::~JpegEncoder() = default;

EncodedPiece JpegEncoder::encode_one(const Piece& piece, const CapturedFrame& frame,
                                     std::uint8_t quality, OutputBuffer& out, Compressors& compressors) {
  EncodedPiece result;
  const std::size_t px = kTileSize * piece.tx;
  const std::size_t py = kTileSize * piece.ty;
  if (piece.count == 0 || px >= frame.width || py >= frame.height ||
      frame.pixels.size() < frame.width * frame.height * 4) {
    video_log()->warn("jpeg encode failed: piece outside the frame");
    result.x = px;
    result.y = py;
    return result;
  }
  const std::size_t full_w = std::min<std::size_t>(kTileSize * piece.count, frame.width - px);
  const std::size_t full_h = std::min<std::size_t>(kTileSize, frame.height - py);
  const bool subsampled = quality < kFullChromaQuality;
  // The part to encode: all of the piece, or its changed pixels, widened for a
  // coloured part to the chroma block grid (16 pixels with 4:2:0 sampling, 8
  // with full chroma) so that no chroma sample mixes sent and unsent pixels.
  auto region = [&](std::size_t block) {
    if (piece.x1 == 0) return std::array<std::size_t, 4>{0, 0, full_w, full_h};
    std::array<std::size_t, 4> r{std::min(align_down(piece.x0, block), full_w),
                                 std::min(align_down(piece.y0, block), full_h),
                                 std::min(align_up(piece.x1, block), full_w),
                                 std::min(align_up(piece.y1, block), full_h)};
    if (r[2] <= r[0] || r[3] <= r[1]) return std::array<std::size_t, 4>{0, 0, full_w, full_h};
    return r;
  };
  // A grey part has no chroma at all: its box is cut exactly.
  auto part = region(1);
  const bool grey = all_grey(frame, px + part[0], py + part[1], part[2] - part[0], part[3] - part[1]);
  if (!grey) part = region(subsampled ? 16 : 8);
  result.x = px + part[0];
  result.y = py + part[1];
  result.w = part[2] - part[0];
  result.h = part[3] - part[1];

  // Worst case of libjpeg's output: a little over 4 bytes a pixel plus the headers.
  const unsigned long needed = static_cast<unsigned long>(result.w * result.h * 4 + 4096);
  if (out.capacity < needed) {
    out.bytes.reset(new unsigned char[needed]);
    out.capacity = needed;
  }

  // For small pieces the standard Huffman tables outweigh the picture; tables
  // made for the piece cost a second pass, which only small pieces can afford.
  const bool optimise = result.w * result.h <= kOptimisedHuffmanMaxPixels;
  // Each kind of encode keeps a compressor of its own: one that made optimised
  // tables writes corrupt data when reused without them.
  Compressor& z = optimise ? compressors.optimised : compressors.standard;
  if (!z.ready()) {
    video_log()->warn("jpeg encode failed: {}", z.err.message);
    return result;
  }
  z.out = &out;
  jpeg_compress_struct& c = z.cinfo;
  const std::size_t stride = frame.width * 4;
  if (setjmp(z.err.jump) != 0) {
    jpeg_abort_compress(&c);
    video_log()->warn("jpeg encode failed: {}", z.err.message);
    return result;
  }
  c.image_width = static_cast<JDIMENSION>(result.w);
  c.image_height = static_cast<JDIMENSION>(result.h);
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBX;  // the alpha byte is skipped
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.dct_method = JDCT_IFAST;
  if (grey) {
    jpeg_set_colorspace(&c, JCS_GRAYSCALE);  // one component: no chroma to send
  } else {
    c.comp_info[0].h_samp_factor = subsampled ? 2 : 1;
    c.comp_info[0].v_samp_factor = subsampled ? 2 : 1;
  }
  c.optimize_coding = optimise ? TRUE : FALSE;
  c.write_JFIF_header = FALSE;  // 18 bytes a piece that no decoder needs (set after the colour space)
  jpeg_start_compress(&c, TRUE);
  const unsigned char* src = frame.pixels.data() + result.y * stride + result.x * 4;
  while (c.next_scanline < c.image_height) {
    // The rows are read in place through the frame's stride.
    JSAMPROW row = const_cast<JSAMPROW>(src + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  const std::size_t size = out.capacity - c.dest->free_in_buffer;
  result.jpeg = std::span<const std::uint8_t>(out.bytes.get(), size);
  return result;
}

std::span<const EncodedPiece> JpegEncoder::encode_jpeg_parallel(std::span<const Piece> pieces,
                                                                const CapturedFrame& frame,
                                                                std::uint8_t quality) {
  if (buffers_.size() < pieces.size()) buffers_.resize(pieces.size());
  results_.assign(pieces.size(), EncodedPiece{});
  // Each piece writes only its own slot, so the results keep the pieces' order.
  auto encode = [&](std::size_t i, std::size_t worker) {
    results_[i] = encode_one(pieces[i], frame, quality, buffers_[i], compressors_[worker]);
  };
  if (pool_ == nullptr) {
    for (std::size_t i = 0; i < pieces.size(); ++i) encode(i, 0);
  } else {
    pool_->for_each(pieces.size(), encode);
  }
  return results_;
}

}  // namespace lw::screen
