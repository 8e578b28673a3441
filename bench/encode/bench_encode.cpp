// The video thread's compute per frame at 1920 x 1080:
//   1. a frame where every tile changed, diffed and JPEG-encoded in pieces on
//      all cores, beside one tjCompress2 call of the whole frame on one core;
//   2. the diff of an unchanged frame;
//   3. one whole XShm capture of a private Xvfb screen, converted to RGBA, and
//      one capture of that screen while nothing is drawn (X DAMAGE);
//   4. the whole frame path of the video thread, capture to queued frame, for
//      a steady stream of full changes: time and minor page faults per frame.
// Last line: encode_efficiency=X unchanged_ms=Y capture_ms=Z still_capture_ms=W
//            frame_path_ms=A frame_path_faults=B
#include <sys/resource.h>

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/screen_capture.h"
#include "screen/jpeg_encoder.h"
#include "screen/screen_source.h"
#include "screen/tiles.h"
#include "screen/video_streamer.h"
#include "screen/work_pool.h"
#include "support/x11/xvfb.h"

namespace {

using lw::screen::CapturedFrame;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWidth = 1920;
constexpr std::size_t kHeight = 1080;
constexpr int kQuality = 65;  // the starting quality of every viewer (4:2:0)

// Desktop-like content: smooth areas, hard-edged blocks and some noise, so
// the encoder does about the work a real screen gives it.
CapturedFrame desktop_frame(unsigned seed) {
  CapturedFrame f;
  f.width = kWidth;
  f.height = kHeight;
  f.pixels.resize(kWidth * kHeight * 4);
  std::mt19937 rng(seed);
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &f.pixels[(y * kWidth + x) * 4];
      bool block = ((x / 40) + (y / 24)) % 3 == 0;
      std::uint8_t noise = static_cast<std::uint8_t>(rng() & 0x1F);
      p[0] = block ? 240 : static_cast<std::uint8_t>(x * 255 / kWidth) ^ noise;
      p[1] = block ? 240 : static_cast<std::uint8_t>(y * 255 / kHeight);
      p[2] = block ? static_cast<std::uint8_t>((x * 7 + y * 3) & 0xFF) : 160;
      p[3] = 255;
    }
  }
  return f;
}

// Fastest of `runs` calls (after one warm-up call): on a shared machine the
// minimum is the figure least disturbed by other work.
double best_ms(int runs, const std::function<void()>& work) {
  work();
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// A screen on which every tile changes from one capture to the next.
class FlickeringScreen final : public lw::screen::ScreenSource {
 public:
  FlickeringScreen(const CapturedFrame& a, const CapturedFrame& b) : pictures_{&a, &b} {}
  std::vector<lw::protocol::MonitorInfo> monitors() override {
    lw::protocol::MonitorInfo m;
    m.width = kWidth;
    m.height = kHeight;
    return {m};
  }
  lw::Result<CapturedFrame> capture(std::uint32_t, lw::screen::ReusedPixels reuse) override {
    const CapturedFrame& picture = *pictures_[next_++ % 2];
    CapturedFrame f;
    f.width = kWidth;
    f.height = kHeight;
    reuse.pixels.assign(picture.pixels.begin(), picture.pixels.end());  // no new storage once warm
    f.pixels = std::move(reuse.pixels);
    return f;
  }

 private:
  const CapturedFrame* pictures_[2];
  std::size_t next_ = 0;
};

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double mpix_per_s(double ms) { return static_cast<double>(kWidth * kHeight) / 1e6 / (ms / 1e3); }

}  // namespace

int main() {
  lw::screen::WorkPool pool(lw::screen::WorkPool::default_threads());
  const int cores = static_cast<int>(pool.threads() + 1);
  auto current = desktop_frame(1);
  auto previous = desktop_frame(2);  // differs in every tile
  auto grid = lw::screen::TileGrid::of(kWidth, kHeight);
  // As the video thread finds them: the changed pixels' box in every tile.
  auto changes = [&](const CapturedFrame& now, const CapturedFrame& before) {
    auto boxes = lw::screen::change_boxes(grid, now.pixels, before.pixels, &pool);
    std::vector<std::uint8_t> mask(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) mask[i] = boxes[i].empty() ? 0 : 1;
    return std::pair{std::move(mask), std::move(boxes)};
  };

  // 1. The whole frame in one call on one core, measured first, while the
  // worker pool is not yet running.
  tjhandle tj = tjInitCompress();
  unsigned long capacity = tjBufSize(kWidth, kHeight, TJSAMP_420);
  std::vector<unsigned char> buffer(capacity);
  double single_ms = best_ms(40, [&] {
    unsigned char* dst = buffer.data();
    unsigned long size = capacity;
    if (tjCompress2(tj, current.pixels.data(), kWidth, kWidth * 4, kHeight, TJPF_RGBA, &dst, &size,
                    TJSAMP_420, kQuality, TJFLAG_NOREALLOC) != 0) {
      std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(tj));
    }
  });
  tjDestroy(tj);

  // The same frame diffed and cut into pieces, encoded on all cores.
  lw::screen::JpegEncoder encoder(&pool);
  std::size_t pieces_sent = 0;
  double parallel_ms = best_ms(300, [&] {
    auto [mask, boxes] = changes(current, previous);
    auto pieces = lw::screen::cut_pieces(grid, mask, boxes);
    auto out = encoder.encode_jpeg_parallel(pieces, current, kQuality);
    pieces_sent = out.size();
  });

  // The same pieces on one core: what cutting the frame costs by itself.
  lw::screen::JpegEncoder one_core;
  double pieces_one_core_ms = best_ms(10, [&] {
    auto boxes = lw::screen::change_boxes(grid, current.pixels, previous.pixels);
    std::vector<std::uint8_t> mask(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) mask[i] = boxes[i].empty() ? 0 : 1;
    auto pieces = lw::screen::cut_pieces(grid, mask, boxes);
    one_core.encode_jpeg_parallel(pieces, current, kQuality);
  });

  double efficiency = mpix_per_s(parallel_ms) / (cores * mpix_per_s(single_ms));
  std::printf("full change, diff + %zu pieces on %d cores: %.2f ms/frame, %.1f MPix/s\n", pieces_sent, cores,
              parallel_ms, mpix_per_s(parallel_ms));
  std::printf("one tjCompress2 of the frame on one core:  %.2f ms/frame, %.1f MPix/s\n", single_ms,
              mpix_per_s(single_ms));
  std::printf("diff + pieces on one core:                %.2f ms/frame, %.1f MPix/s\n", pieces_one_core_ms,
              mpix_per_s(pieces_one_core_ms));
  std::printf("scaling efficiency: %.2f (target >= 0.7)\n", efficiency);

  // 2. Unchanged frame: only the diff runs.
  auto same = current;
  std::size_t changed = 0;
  double unchanged_ms = best_ms(200, [&] {
    auto mask = lw::screen::change_mask(grid, current.pixels, same.pixels, &pool);
    changed = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
  });
  std::printf("unchanged frame diff: %.3f ms (%zu tiles changed; target <= 0.5 ms)\n", unchanged_ms, changed);

  // 3. Capture of a private Xvfb screen.
  double capture_ms = -1;
  double still_capture_ms = -1;
  lw::test::Xvfb xvfb(kWidth, kHeight);
  if (xvfb.ok()) {
    auto capture = lw::platform::make_screen_capture(xvfb.display());
    lw::platform::DisplayMonitor whole;
    whole.width = kWidth;
    whole.height = kHeight;
    lw::platform::PictureBuffer rgba;
    bool ok = true;
    capture_ms = best_ms(100, [&] {
      capture->forget_previous();  // a whole grab each time
      ok = ok && capture->capture(whole, rgba).ok();
    });
    still_capture_ms = best_ms(100, [&] { ok = ok && capture->capture(whole, rgba).ok(); });
    if (!ok) capture_ms = still_capture_ms = -1;
    std::printf("XShm capture of %zux%zu as RGBA: %.3f ms\n", kWidth, kHeight, capture_ms);
    std::printf("capture of that screen while nothing is drawn: %.3f ms\n", still_capture_ms);
  } else {
    std::printf("Xvfb did not start: no capture figure\n");
  }

  // 4. The video thread's pass for a viewer that acknowledges every frame.
  // Queued frames are dropped on a thread of their own, as the session loop
  // does once the socket has sent them.
  auto [out_tx, out_rx] = lw::screen::outgoing_queue();
  auto [sent_tx, sent_rx] = lw::channel<lw::screen::OutgoingItem>();
  std::thread socket([rx = std::move(sent_rx)]() mutable {
    while (rx.recv()) {
    }
  });
  auto geometry = std::make_shared<lw::screen::MonitorGeometry>();
  lw::screen::VideoStreamer streamer(std::make_unique<FlickeringScreen>(current, previous), out_tx, geometry,
                                     lw::system_clock());
  namespace vc = lw::screen::video_command;
  streamer.apply(vc::AddViewer{1});
  std::uint32_t seq = 0;
  auto one_pass = [&] {
    streamer.capture_and_serve();
    while (auto item = out_rx.try_recv()) {
      if (item->kind == lw::screen::OutgoingItem::Kind::Frame) streamer.apply(vc::Ack{1, ++seq});
      sent_tx.send(std::move(*item));
    }
  };
  for (int i = 0; i < 20; ++i) one_pass();  // warm: quality settled, storage grown
  constexpr int kPasses = 200;
  const long faults_before = minor_faults();
  const auto t0 = Clock::now();
  for (int i = 0; i < kPasses; ++i) one_pass();
  const double frame_path_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kPasses;
  const double frame_path_faults = static_cast<double>(minor_faults() - faults_before) / kPasses;
  sent_tx = {};
  socket.join();
  std::printf("frame path, full change at %zux%zu: %.2f ms/frame, %.1f minor page faults/frame (%u frames)\n",
              kWidth, kHeight, frame_path_ms, frame_path_faults, seq);

  std::printf("encode_efficiency=%.2f unchanged_ms=%.3f capture_ms=%.3f still_capture_ms=%.3f frame_path_ms=%.2f "
              "frame_path_faults=%.1f\n",
              efficiency, unchanged_ms, capture_ms, still_capture_ms, frame_path_ms, frame_path_faults);
  return 0;
}
