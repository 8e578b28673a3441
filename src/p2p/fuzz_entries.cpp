#include "p2p/fuzz_entries.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "p2p/channel_proofs.h"
#include "p2p/chunking.h"
#include "p2p/ice_servers.h"
#include "p2p/signal_payload.h"
#include "p2p/topic_service.h"
#include "protocol/hashes.h"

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

void fuzz_channel_proofs(std::string_view bytes) {
  // One of the host's proofs for any challenge, and a channel whose certificates
  // a fuzzed auth may well name (the seeds bind to them).
  const std::string plain(64, 'a');
  ChannelProofs proofs([&](std::string_view, std::string_view) { return std::vector<std::string>{plain}; });
  const VerifiedCertificates channel{"sha-256 01", "sha-256 02"};
  for (bool from_server = true; !bytes.empty(); from_server = !from_server) {
    const std::size_t end = std::min(bytes.find('\n'), bytes.size());
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (from_server) {
      proofs.from_server(line);
      continue;
    }
    const std::string out = proofs.from_viewer(std::string(line), channel);
    if (out == line) continue;
    const auto auth = nlohmann::json::parse(out, nullptr, false);
    if (!auth.is_object() || auth.value("t", "") != "auth" || auth.value("proof", "") != plain) std::abort();
  }
}

}  // namespace lw::p2p
