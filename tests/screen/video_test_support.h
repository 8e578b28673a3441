// Helpers for the video tests: a scripted screen source, JPEG decoding and
// reading back what the video thread queued.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/frame.h"
#include "screen/outgoing.h"
#include "screen/screen_source.h"

namespace lw::screen::test {

// An RGBA picture of one colour.
inline CapturedFrame solid_frame(std::size_t w, std::size_t h, std::uint8_t r, std::uint8_t g,
                                 std::uint8_t b) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels.resize(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    f.pixels[i * 4 + 0] = r;
    f.pixels[i * 4 + 1] = g;
    f.pixels[i * 4 + 2] = b;
    f.pixels[i * 4 + 3] = 255;
  }
  return f;
}

// A smooth picture that JPEG keeps close: colour follows position.
inline CapturedFrame gradient_frame(std::size_t w, std::size_t h) {
  CapturedFrame f = solid_frame(w, h, 0, 0, 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.pixels[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(255 * x / w);
      p[1] = static_cast<std::uint8_t>(255 * y / h);
      p[2] = static_cast<std::uint8_t>((x + y) / 8 % 256);
    }
  }
  return f;
}

// Paints a rectangle of one colour.
inline void fill_rect(CapturedFrame& f, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h,
                      std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::size_t y = y0; y < y0 + h && y < f.height; ++y) {
    for (std::size_t x = x0; x < x0 + w && x < f.width; ++x) {
      std::uint8_t* p = &f.pixels[(y * f.width + x) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

// What the test controls about the source; shared with the source object.
struct Script {
  std::vector<lw::protocol::MonitorInfo> monitors;
  CapturedFrame picture;               // returned by every capture
  std::optional<std::string> failure;  // when set, captures fail with it
  std::vector<std::uint32_t> captured_indexes;
  // Bytes of storage each capture was handed for reuse.
  std::vector<std::size_t> reuse_capacities;
  int forgotten = 0;  // calls of forget_previous
  std::atomic<bool> destroyed{false};
};

class ScriptedSource final : public ScreenSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedSource() override { script_->destroyed = true; }
  std::vector<lw::protocol::MonitorInfo> monitors() override { return script_->monitors; }
  Result<CapturedFrame> capture(std::uint32_t index, ReusedPixels reuse) override {
    script_->captured_indexes.push_back(index);
    script_->reuse_capacities.push_back(reuse.pixels.capacity());
    if (script_->failure) return fail(*script_->failure);
    return script_->picture;
  }
  void forget_previous() override { ++script_->forgotten; }

 private:
  std::shared_ptr<Script> script_;
};

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> rgba;
};

inline std::optional<DecodedJpeg> decode_jpeg(std::span<const std::uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  DecodedJpeg out;
  int colorspace = 0;
  std::optional<DecodedJpeg> result;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &out.width, &out.height, &out.subsampling,
                          &colorspace) == 0) {
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.rgba.data(), out.width, 0, out.height,
                      TJPF_RGBA, 0) == 0) {
      result = std::move(out);
    }
  }
  tjDestroy(tj);
  return result;
}

// Largest difference of any colour channel between a decoded piece and the
// same rectangle of the source picture.
inline int max_channel_error(const DecodedJpeg& d, const CapturedFrame& src, std::size_t x0,
                             std::size_t y0) {
  int worst = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      const std::uint8_t* a = &d.rgba[(static_cast<std::size_t>(y) * d.width + x) * 4];
      const std::uint8_t* b = &src.pixels[((y0 + y) * src.width + x0 + x) * 4];
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a[c]) - int(b[c])));
    }
  }
  return worst;
}

// Mean absolute difference over the colour channels of the rectangle.
inline double mean_channel_error(const DecodedJpeg& d, const CapturedFrame& src, std::size_t x0,
                                 std::size_t y0) {
  double sum = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      const std::uint8_t* a = &d.rgba[(static_cast<std::size_t>(y) * d.width + x) * 4];
      const std::uint8_t* b = &src.pixels[((y0 + y) * src.width + x0 + x) * 4];
      for (int c = 0; c < 3; ++c) sum += std::abs(int(a[c]) - int(b[c]));
    }
  }
  return d.width * d.height == 0 ? 0.0 : sum / (3.0 * d.width * d.height);
}

// One queued binary frame, read back.
struct SentFrame {
  std::uint32_t sid = 0;
  std::vector<std::uint8_t> bytes;  // owns what `frame` views
  lw::protocol::BinaryFrame frame;
};

inline SentFrame read_frame(const OutgoingItem& item) {
  SentFrame out;
  EXPECT_EQ(item.kind, OutgoingItem::Kind::Frame);
  out.bytes = item.frame.bytes();
  // The room for the sid prefix is the session's to fill.
  auto split = lw::protocol::split_sid_prefix(out.bytes);
  EXPECT_TRUE(split.ok());
  if (!split) return out;
  out.sid = item.sid;
  auto frame = lw::protocol::decode_binary_frame(split->frame);
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error());
  if (frame) out.frame = std::move(frame).value();
  return out;
}

// The host event of a queued event item.
inline std::optional<lw::protocol::HostEvent> read_event(const OutgoingItem& item, std::uint32_t* sid = nullptr) {
  if (item.kind != OutgoingItem::Kind::Event) return std::nullopt;
  if (sid) *sid = item.sid;
  return item.event;
}

}  // namespace lw::screen::test
