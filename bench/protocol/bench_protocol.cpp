// Protocol codec speed beside plain nlohmann-json on the same content.
//
// Workloads: a from_viewer{mouse_move} text message (the commonest message on a
// host's connection) and a 64-tile screen frame. For each: our encode and decode
// time per message, and nlohmann-json's dump of a prebuilt value and parse of the
// same JSON text. Last line: encode_speedup=X decode_ratio=Y, the smaller of the
// two workloads' ratios (plain time / ours).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/codec.h"
#include "protocol/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile std::size_t g_sink = 0;  // keeps results observable so no loop is optimised away

// Best of several rounds, in nanoseconds per call.
template <class F>
double ns_per_call(F&& f) {
  constexpr int kRounds = 7;
  std::size_t iterations = 1000;
  // Grow the batch until one round lasts about 20 ms.
  for (;;) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < iterations; ++i) g_sink = g_sink + f();
    if (Clock::now() - start > std::chrono::milliseconds(20)) break;
    iterations *= 2;
  }
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < iterations; ++i) g_sink = g_sink + f();
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(iterations));
  }
  return best;
}

struct Figures {
  double encode_ours, encode_plain, decode_ours, decode_plain;
};

void print(const char* name, const Figures& f) {
  std::printf("%s: encode %.1f ns (nlohmann dump %.1f ns, %.2fx)  decode %.1f ns (nlohmann parse %.1f ns, %.2fx)\n",
              name, f.encode_ours, f.encode_plain, f.encode_plain / f.encode_ours, f.decode_ours,
              f.decode_plain, f.decode_plain / f.decode_ours);
}

Figures bench_from_viewer() {
  using namespace lw::protocol;
  const ServerToHost msg = server_to_host::FromViewer{7, viewer_input::MouseMove{812, 455}};
  const std::string text = encode(msg);
  const nlohmann::json plain = nlohmann::json::parse(text);
  if (plain.dump() != text) std::printf("note: nlohmann orders members differently: %s\n", plain.dump().c_str());
  Figures f{};
  f.encode_ours = ns_per_call([&] { return encode(msg).size(); });
  f.encode_plain = ns_per_call([&] { return plain.dump().size(); });
  f.decode_ours = ns_per_call([&] { return decode_server_to_host(text)->index(); });
  f.decode_plain = ns_per_call([&] { return nlohmann::json::parse(text).size(); });
  return f;
}

Figures bench_frame() {
  using namespace lw::protocol;
  constexpr int kTiles = 64;
  constexpr std::size_t kTileBytes = 1500;  // a typical 64 x 64 JPEG piece
  // Printable bytes so the JSON form can carry the same data as a plain string.
  std::vector<std::vector<std::uint8_t>> jpegs(kTiles);
  for (int t = 0; t < kTiles; ++t) {
    jpegs[t].resize(kTileBytes);
    for (std::size_t i = 0; i < kTileBytes; ++i) jpegs[t][i] = static_cast<std::uint8_t>('A' + (i * 7 + t) % 26);
  }
  std::vector<FrameTile> tiles;
  nlohmann::json plain = {{"seq", 1}, {"fw", 1920}, {"fh", 1080}, {"tiles", nlohmann::json::array()}};
  for (int t = 0; t < kTiles; ++t) {
    const auto x = static_cast<std::uint16_t>(64 * (t % 30)), y = static_cast<std::uint16_t>(64 * (t / 30));
    tiles.push_back({x, y, 64, 64, jpegs[t]});
    plain["tiles"].push_back({{"x", x}, {"y", y}, {"w", 64}, {"h", 64},
                              {"data", std::string(jpegs[t].begin(), jpegs[t].end())}});
  }
  const std::vector<std::uint8_t> bytes = encode_binary_frame(false, 0, 1, 1920, 1080, tiles);
  const std::string plain_text = plain.dump();
  Figures f{};
  f.encode_ours = ns_per_call([&] { return encode_binary_frame(true, 7, 1, 1920, 1080, tiles).size(); });
  f.encode_plain = ns_per_call([&] { return plain.dump().size(); });
  f.decode_ours = ns_per_call([&] { return decode_binary_frame(bytes)->tiles.size(); });
  f.decode_plain = ns_per_call([&] { return nlohmann::json::parse(plain_text).size(); });
  std::printf("frame: %zu bytes binary, %zu bytes as JSON\n", bytes.size(), plain_text.size());
  return f;
}

}  // namespace

int main() {
  const Figures message = bench_from_viewer();
  print("from_viewer{mouse_move}", message);
  const Figures frame = bench_frame();
  print("64-tile frame", frame);
  const double encode_speedup = std::min(message.encode_plain / message.encode_ours,
                                         frame.encode_plain / frame.encode_ours);
  const double decode_ratio = std::min(message.decode_plain / message.decode_ours,
                                       frame.decode_plain / frame.decode_ours);
  std::printf("encode_speedup=%.2f decode_ratio=%.2f\n", encode_speedup, decode_ratio);
  return 0;
}
