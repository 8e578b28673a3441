#include "p2p/fuzz_entries.h"

#include <cstdlib>

#include "p2p/chunking.h"
#include "p2p/ice_servers.h"
#include "p2p/signal_payload.h"
#include "p2p/topic_service.h"

namespace lw::p2p {

void fuzz_signal_payload(std::string_view bytes) {
  auto envelope = decode_signal_payload(bytes);
  if (!envelope) return;
  auto again = decode_signal_payload(encode_signal_payload(*envelope));
  if (!again || *again != *envelope) std::abort();
}

void fuzz_chunk_stream(std::string_view bytes) {
  const ReassemblyLimits limits{.max_pieces = 16, .max_bytes = 4 * kMaxChunkPayload};
  ChunkReassembler reassembler(limits);
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(bytes[0]), bytes.size() - 1);
    auto whole = reassembler.accept(bytes.substr(1, n));
    bytes.remove_prefix(1 + n);
    if (reassembler.held_pieces() > limits.max_pieces || reassembler.held_bytes() > limits.max_bytes) std::abort();
    if (whole && whole->size() > limits.max_bytes + kMaxChunkPayload) std::abort();
  }
}

void fuzz_turn_credentials(std::string_view bytes) {
  auto entries = parse_turn_credentials(bytes);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.urls.empty()) std::abort();
    for (const auto& url : e.urls) {
      if (!url.starts_with("stun:") && !url.starts_with("stuns:") && !url.starts_with("turn:") &&
          !url.starts_with("turns:")) {
        std::abort();
      }
    }
  }
}

void fuzz_topic_stream(std::string_view bytes) {
  LineSplitter lines(64);
  auto read = [](std::string_view line) {
    if (line.size() > 64) std::abort();
    (void)read_stream_line(line, 1000);
    return true;
  };
  lines.feed(bytes, read);
  if (auto last = lines.finish()) read(*last);
}

}  // namespace lw::p2p
