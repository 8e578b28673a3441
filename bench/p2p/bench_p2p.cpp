// Frames of a full-motion 1280x720 test pattern from a scripted host through a
// real server on loopback to a scripted viewer: once over the relayed path (the
// viewer's websocket) and once over the direct path (a webrtcbin viewer, the
// host's direct session and its bridge). The host keeps a few frames in flight
// and sends the next one when the viewer has taken one and, in the paced runs,
// the host agent's next pass (every 33 ms) has come; the unpaced runs show what
// each path could carry.
// Last line (paced runs): p2p_fps=X relay_fps=Y p2p_mbps=Z chunk_overhead_pct=W
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "host/ws_client.h"
#include "p2p/chunking.h"
#include "p2p/direct_session.h"
#include "protocol/frame.h"
#include "screen/jpeg_encoder.h"
#include "screen/test_pattern.h"
#include "screen/tiles.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using lw::p2p::ChannelEvent;

// Frames are sent in turn as frames[n % 24], so the 25th frame sent is the first one again.
constexpr int kFrames = 24;        // distinct frames, sent in turn
// The host sends only while sent minus received is below 3. For example, with 5 sent and 2 taken,
// 5 - 2 = 3, so it pauses 200 us and checks again.
constexpr int kWindow = 3;         // frames in flight
constexpr auto kRunTime = 3s;      // per run
constexpr auto kHostPass = 33ms;   // the host agent's capture cadence
constexpr std::uint8_t kQuality = 70;

// Full-motion frames: every tile of each test-pattern picture, JPEG-encoded as
// the host agent does; without the sid prefix.
std::vector<std::vector<std::uint8_t>> make_frames() {
  lw::screen::TestPattern pattern;
  lw::screen::JpegEncoder encoder;
  const auto grid = lw::screen::TileGrid::of(lw::screen::TestPattern::kWidth, lw::screen::TestPattern::kHeight);
  // One entry per tile, each set to 1, so cut_pieces yields a piece for every tile of the 1280x720
  // grid.
  const std::vector<std::uint8_t> all(grid.tile_count(), 1);
  const auto pieces = lw::screen::cut_pieces(grid, all);
  std::vector<std::vector<std::uint8_t>> frames;
  // The previous capture's pixel buffer is handed back to the next capture (see the move at the
  // end of the loop).
  std::vector<std::uint8_t> reuse;
  for (int i = 0; i < kFrames; ++i) {
    auto captured = pattern.capture(0, std::move(reuse));
    auto encoded = encoder.encode_jpeg_parallel(pieces, *captured, kQuality);
    std::vector<lw::protocol::FrameTile> tiles;
    for (const auto& e : encoded)
      tiles.push_back({std::uint16_t(e.x), std::uint16_t(e.y), std::uint16_t(e.w), std::uint16_t(e.h), e.jpeg});
    frames.push_back(lw::protocol::encode_binary_frame(false, 0, std::uint32_t(i), std::uint16_t(grid.width),
                                                       std::uint16_t(grid.height), tiles));
    // Taken only after encoding, because the encoder reads *captured.
    reuse = std::move(captured->pixels);
  }
  return frames;
}

// Shared by the host coroutine and the viewer coroutine, which run on separate strands over three
// io threads, hence the atomics. received also drives the host's window. pieces and piece_bytes
// are filled only on the direct path.
struct Counters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> pieces{0};
  std::atomic<std::uint64_t> piece_bytes{0};
  std::atomic<bool> stop{false};
};

// Built outside the coroutines: GCC 12 miscompiles braced JSON lists inside them.
std::string connect_message(const std::string& id) { return json{{"t", "connect"}, {"id", id}}.dump(); }
std::string register_message() {
  return json{{"t", "register"}, {"id", nullptr}, {"key", std::string(64, 'b')}, {"name", "Bench PC"}, {"os", "Linux"},
              {"version", "0.1.0"}}.dump();
}
std::string accept_message(std::uint32_t sid) {
  return json{{"t", "accept"}, {"sid", sid}, {"width", 1280}, {"height", 720}, {"name", "Bench PC"}, {"os", "Linux"}}
      .dump();
}

// The timer uses the awaiting coroutine's executor, so the coroutine resumes on its own strand.
asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The scripted host: registers, admits the first viewer, then sends frames
// while fewer than kWindow are unread, until told to stop.
asio::awaitable<std::string> scripted_host(std::string url, std::shared_ptr<std::string> id_out,
                                           std::shared_ptr<std::atomic<bool>> registered,
                                           const std::vector<std::vector<std::uint8_t>>& frames, Counters& c,
                                           std::atomic<std::uint64_t>& sent, bool paced) {
  lw::host::WsConnectOptions ws_options;  // named: a defaulted temporary trips GCC 12's coroutines
  auto ws = co_await lw::host::ws_connect(url, ws_options);
  // A failed connection becomes the host's result string, which run_path reports as the error.
  if (!ws) co_return "host: " + ws.error();
  (void)co_await (*ws)->send(lw::host::WsMessage::Kind::Text, register_message());
  auto m = co_await (*ws)->read();
  auto j = json::parse(m.data, nullptr, false);
  if (j.is_discarded() || j.value("t", "") != "registered") co_return "host not registered";
  *id_out = j.value("id", "");
  registered->store(true);
  std::uint32_t sid = 0;
  // Text messages other than "incoming" are skipped. A non-text message means the server ended the
  // connection. A missing sid reads as 0.
  for (;;) {
    m = co_await (*ws)->read();
    if (m.kind != lw::host::WsMessage::Kind::Text) co_return "host connection ended";
    j = json::parse(m.data, nullptr, false);
    if (!j.is_discarded() && j.value("t", "") == "incoming") {
      sid = j.value("sid", 0u);
      break;
    }
  }
  (void)co_await (*ws)->send(lw::host::WsMessage::Kind::Text, accept_message(sid));
  std::string message;
  // Starting at now lets the first frame go out at once.
  auto next_pass = Clock::now();
  for (std::uint64_t n = 0; !c.stop; ) {
    // received never exceeds sent, so the unsigned difference cannot wrap.
    if (sent - c.received >= kWindow || (paced && Clock::now() < next_pass)) {
      co_await pause(200us);
      continue;
    }
    next_pass += kHostPass;
    // After a stall, next_pass jumps to now instead of staying in the past. For example, if a
    // frame due at T goes out at T+100 ms, T+33 is already past, so next_pass becomes T+100. At
    // most one frame may then follow at once, and no burst of catch-up frames is sent.
    if (next_pass < Clock::now()) next_pass = Clock::now();
    const auto& f = frames[n++ % frames.size()];
    message.assign(4, '\0');
    // The 4-byte little-endian sid comes first. For example, sid 0x01020304 gives the bytes 04 03
    // 02 01, followed by the frame.
    for (int b = 0; b < 4; ++b) message[b] = char((sid >> (8 * b)) & 0xff);
    message.append(reinterpret_cast<const char*>(f.data()), f.size());
    if (!co_await (*ws)->send(lw::host::WsMessage::Kind::Binary, message)) co_return "host send failed";
    ++sent;
  }
  co_await (*ws)->close();
  co_return "";
}

struct PathResult {
  double fps = 0;
  double mbps = 0;
  double overhead_pct = 0;
  std::string error;
};

// Each run gets its own io_context, counters and registration. It waits for the host to register,
// runs the viewer to completion on the calling thread, stops the host, and tears the threads down.
template <class Viewer>
PathResult run_path(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& frames, bool paced,
                    Viewer viewer) {
  asio::io_context io;
  // Keeps io.run() from returning on the three threads while no handler is queued.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  Counters c;
  std::atomic<std::uint64_t> sent{0};
  auto id = std::make_shared<std::string>();
  auto registered = std::make_shared<std::atomic<bool>>(false);
  const std::string base = "ws://127.0.0.1:" + std::to_string(port);
  auto host = asio::co_spawn(asio::make_strand(io), scripted_host(base + "/ws/host", id, registered, frames, c, sent, paced),
                             asio::use_future);
  // Polls in 10 ms steps until the host has registered or its coroutine has finished without
  // registering.
  while (!*registered && host.wait_for(10ms) != std::future_status::ready) {
  }
  PathResult r;
  if (!*registered) {
    // A host that finished without registering has left its reason as its result.
    r.error = host.get();
  } else {
    r = viewer(io, base + "/ws/viewer", *id, c);
  }
  c.stop = true;
  // The host gets up to 10 s to notice stop. A viewer error takes precedence. "host connection
  // ended" counts as a normal end, not a failure.
  if (host.wait_for(10s) == std::future_status::ready) {
    auto e = host.get();
    if (r.error.empty() && !e.empty() && e != "host connection ended") r.error = e;
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return r;
}

// Counts frames for kRunTime after the first one arrived.
template <class Take>
asio::awaitable<void> count_frames(Counters& c, PathResult& r, Take take) {
  // A start left at its zero value means no frame has arrived yet. The first frame only sets the
  // baseline, so connection setup is left out of the rate.
  Clock::time_point start{};
  std::uint64_t at_start = 0, bytes_at_start = 0;
  for (;;) {
    auto size = co_await take();
    if (!size) {
      r.error = "viewer lost its connection";
      co_return;
    }
    ++c.received;
    c.bytes += *size;
    if (start == Clock::time_point{}) {
      start = Clock::now();
      at_start = c.received;
      bytes_at_start = c.bytes;
    } else if (Clock::now() - start >= kRunTime) {
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      r.fps = double(c.received - at_start) / secs;
      r.mbps = double(c.bytes - bytes_at_start) * 8 / secs / 1e6;
      co_return;
    }
  }
}

// The coroutine captures locals by reference. fut.get() blocks until it ends, so those references
// stay valid.
PathResult relay_viewer(asio::io_context& io, std::string url, std::string id, Counters& c) {
  PathResult r;
  auto fut = asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    lw::host::WsConnectOptions ws_options;
    auto ws = co_await lw::host::ws_connect(url, ws_options);
    if (!ws) {
      r.error = "viewer: " + ws.error();
      co_return;
    }
    (void)co_await (*ws)->send(lw::host::WsMessage::Kind::Text, connect_message(id));
    co_await count_frames(c, r, [&]() -> asio::awaitable<std::optional<std::size_t>> {
      for (;;) {
        auto m = co_await (*ws)->read();
        // Each binary message counts as one frame at its full size. Text messages are skipped, and
        // anything else means the connection is lost.
        if (m.kind == lw::host::WsMessage::Kind::Binary) co_return m.data.size();
        if (m.kind != lw::host::WsMessage::Kind::Text) co_return std::nullopt;
      }
    });
    co_await (*ws)->close();
  }, asio::use_future);
  fut.get();
  return r;
}

PathResult direct_viewer(asio::io_context& io, std::string url, std::string id, Counters& c) {
  PathResult r;
  asio::thread_pool blocking(2);
  // Shared and captured by value, so every copy of the post_signal callback keeps the slot alive.
  // The mutex is needed because p2p_session runs on another strand than the viewer.
  auto posted = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
  lw::p2p::DirectSessionServices services;
  services.ice_servers = [] { return std::vector<lw::p2p::IceServer>{}; };
  services.relay_url = [] { return std::string(); };
  services.post_signal = [posted](const std::string&, const std::string& payload) -> lw::Result<void> {
    std::lock_guard lock(posted->first);
    posted->second = payload;
    return {};
  };
  services.blocking = blocking.get_executor();
  services.local_addresses = {"127.0.0.1"};
  auto viewer_strand = asio::make_strand(io);
  lw::p2p::PeerOptions options;
  options.local_addresses = {"127.0.0.1"};

  std::shared_ptr<lw::p2p::WebRtcPeer> peer;
  auto fut = asio::co_spawn(viewer_strand, [&]() -> asio::awaitable<void> {
    auto created = lw::p2p::WebRtcPeer::create(viewer_strand, options);
    if (!created) {
      r.error = created.error();
      co_return;
    }
    peer = *created;
    auto offer = co_await peer->offer("tq", 5s);
    if (!offer) {
      r.error = offer.error();
      co_return;
    }
    // The host's direct session runs detached. Its answer is expected only through
    // services.post_signal, which is polled below.
    asio::co_spawn(asio::make_strand(io),
                   lw::p2p::p2p_session({"offer", "tqr-bench", *offer, ""}, {id, url}, services),
                   asio::detached);
    std::optional<std::string> payload;
    // Checks every 10 ms, up to 1000 times, so the session gets about 10 s to answer.
    for (int i = 0; i < 1000 && !payload; ++i) {
      co_await pause(10ms);
      std::lock_guard lock(posted->first);
      payload = posted->second;
    }
    auto answer = payload ? lw::p2p::decode_signal_payload(*payload) : std::nullopt;
    if (!answer || !co_await peer->accept_answer(answer->sdp)) {
      r.error = "no answer from the host's session";
      co_return;
    }
    auto channel = peer->take_channel();
    if (!co_await channel->wait_open(Clock::now() + 10s)) {
      r.error = "the data channel did not open";
      co_return;
    }
    (void)co_await channel->send_text(connect_message(id));
    lw::p2p::ChunkReassembler reassembler;
    co_await count_frames(c, r, [&]() -> asio::awaitable<std::optional<std::size_t>> {
      for (;;) {
        auto e = channel->poll_event();
        if (!e) {
          // With no event queued, waits up to 1 s for a change, then polls again. Closed ends the
          // count and text events are skipped.
          co_await channel->changes().wait_until(Clock::now() + 1s);
          continue;
        }
        if (e->kind == ChannelEvent::Kind::Closed) co_return std::nullopt;
        if (e->kind != ChannelEvent::Kind::Binary) continue;
        ++c.pieces;
        c.piece_bytes += e->data.size();
        // Each binary event is one chunk. A frame counts only when the reassembler returns it
        // whole, and its size excludes the chunk headers.
        if (auto whole = reassembler.accept(e->data)) co_return whole->size();
      }
    });
    // pieces and piece_bytes cover the whole run, including chunks from before the timed window.
    // The check against zero avoids a division by zero when nothing arrived.
    const double payload_bytes = double(c.piece_bytes - c.pieces * lw::p2p::kChunkHeaderSize);
    if (payload_bytes > 0) r.overhead_pct = double(c.pieces * lw::p2p::kChunkHeaderSize) * 100 / payload_bytes;
    channel->close();
    co_await peer->close();
  }, asio::use_future);
  fut.get();
  // Waits for the blocking pool's queued work before its services go out of scope.
  blocking.join();
  return r;
}

}  // namespace

// Starts one server on a free loopback port (":0", read back with port()) and a data directory per
// process id. It then runs the four paths in order: unpaced relay, unpaced direct, paced relay and
// paced direct.
int main() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path() / ("lw-bench-p2p-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir, ec);
  lw::server::ServerOptions options;
  options.listen = "127.0.0.1:0";
  options.data_dir = dir;
  options.threads = 2;
  options.env = lw::server::StateEnv{};
  auto server = lw::server::start_server(options);
  if (!server) {
    std::fprintf(stderr, "bench_p2p: server: %s\n", server.error().c_str());
    return 1;
  }
  const auto frames = make_frames();
  std::size_t total = 0;
  for (auto& f : frames) total += f.size();
  std::printf("frames: %d distinct, %.0f KiB on average, window %d\n", kFrames, double(total) / kFrames / 1024, kWindow);

  auto report = [](const char* what, const PathResult& r) {
    if (!r.error.empty()) std::fprintf(stderr, "bench_p2p: %s: %s\n", what, r.error.c_str());
    std::printf("%s: %.1f frames/s, %.1f Mbit/s", what, r.fps, r.mbps);
    // Only the direct path sets overhead_pct, so relayed lines leave it out.
    if (r.overhead_pct > 0) std::printf(", chunk headers %.3f %% of the payload", r.overhead_pct);
    std::printf("\n");
  };
  const auto port = (*server)->port();
  const PathResult relay_max = run_path(port, frames, false, relay_viewer);
  report("relayed path, unpaced", relay_max);
  const PathResult direct_max = run_path(port, frames, false, direct_viewer);
  report("direct path, unpaced", direct_max);
  const PathResult relay = run_path(port, frames, true, relay_viewer);
  report("relayed path, host cadence", relay);
  const PathResult direct = run_path(port, frames, true, direct_viewer);
  report("direct path, host cadence", direct);
  (*server)->stop();
  std::filesystem::remove_all(dir, ec);
  // The last line uses only the paced runs. The unpaced figures appear in the report lines above.
  std::printf("p2p_fps=%.1f relay_fps=%.1f p2p_mbps=%.1f chunk_overhead_pct=%.3f\n", direct.fps, relay.fps,
              direct.mbps, direct.overhead_pct);
  // A failed run still prints zero figures, but any error makes the exit status 1.
  const bool ok = relay.error.empty() && direct.error.empty() && relay_max.error.empty() && direct_max.error.empty();
  return ok ? 0 : 1;
}
