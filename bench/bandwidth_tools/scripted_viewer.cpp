// A viewer without a page: connects to a host through the server, signs in with
// the one-time password, acks every frame at once and counts what arrives.
// Each line "mark" on standard input prints "bytes frames" received so far.
//
//   scripted_viewer PORT ID PASSWORD
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <iostream>
#include <string>
#include <thread>

#include "protocol/frame.h"
#include "protocol/hashes.h"
#include "support/server/peers.h"

namespace {

std::uint32_t frame_seq(const std::string& frame) {
  // kind u8, then seq u32 little-endian.
  std::uint32_t seq = 0;
  for (int i = 4; i >= 1; --i) seq = (seq << 8) | static_cast<std::uint8_t>(frame[static_cast<std::size_t>(i)]);
  return seq;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: scripted_viewer PORT ID PASSWORD\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const std::string id = argv[2];
  const std::string password = argv[3];

  lw::test::TestViewer viewer = lw::test::TestViewer::connect(port, id);
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> ended{false};

  std::thread marks([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      std::printf("%llu %llu\n", static_cast<unsigned long long>(bytes.load()),
                  static_cast<unsigned long long>(frames.load()));
      std::fflush(stdout);
    }
    ended = true;
  });

  // SCRIPTED_VIEWER_TRACE=1: one line per frame on standard error, with its pieces.
  const char* trace_env = std::getenv("SCRIPTED_VIEWER_TRACE");
  const bool trace = trace_env != nullptr && std::string_view(trace_env) == "1";
  bool accepted = false;
  while (!ended) {
    auto m = viewer.ws->recv(std::chrono::milliseconds(200));
    if (m.timed_out()) continue;
    if (m.is_closed()) {
      std::fprintf(stderr, "scripted_viewer: the connection ended\n");
      std::_Exit(1);
    }
    bytes += m.data.size();
    if (m.is_binary()) {
      if (m.data.size() < 5) continue;
      ++frames;
      if (trace) {
        if (auto f = lw::protocol::decode_binary_frame(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()))) {
          std::string line = "frame " + std::to_string(f->seq) + " " + std::to_string(m.data.size()) + ":";
          for (const auto& t : f->tiles) {
            line += " " + std::to_string(t.w) + "x" + std::to_string(t.h) + "@" + std::to_string(t.x) + "," +
                    std::to_string(t.y) + "=" + std::to_string(t.data.size());
          }
          std::fprintf(stderr, "%s\n", line.c_str());
        }
      }
      viewer.ws->send_text(R"({"t":"ack","seq":)" + std::to_string(frame_seq(m.data)) + "}");
      continue;
    }
    auto j = lw::test::as_json(m);
    const std::string t = j.value("t", "");
    if (t == "challenge") {
      const std::string secret = lw::protocol::password_secret(j.value("salt", ""), password);
      viewer.ws->send_text(nlohmann::json{{"t", "auth"},
                                          {"proof", lw::protocol::viewer_proof(secret, j.value("nonce", ""))},
                                          {"second_factor_proof", nullptr}}
                               .dump());
    } else if (t == "accepted" && !accepted) {
      accepted = true;
      std::printf("accepted\n");
      std::fflush(stdout);
    } else if (t == "rejected" || t == "error") {
      std::fprintf(stderr, "scripted_viewer: %s\n", m.data.c_str());
      std::_Exit(1);
    }
  }
  marks.join();
  viewer.ws->close();
  return 0;
}
