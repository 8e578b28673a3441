/*
 * Entry points for fuzzing, each feeding arbitrary bytes to one reader of outside data and
 * aborting the process when a result breaks a promise that reader makes. Most inputs are parsed
 * whole; the chunk and sign-in entries first cut the bytes into pieces or lines and drive the
 * reader step by step.
 */
#include "p2p/fuzz_entries.h"

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "p2p/channel_sign_in.h"
#include "p2p/chunking.h"
#include "p2p/ice_servers.h"
#include "p2p/signal_payload.h"
#include "p2p/topic_service.h"
#include "protocol/hashes.h"
#include "protocol/host_id.h"

namespace lw::p2p {

void fuzz_signal_payload(std::string_view bytes) {
  auto envelope = decode_signal_payload(bytes);
  if (!envelope) return;
  // Checks a round trip: a decoded record must encode and decode back to an equal record.
  auto again = decode_signal_payload(encode_signal_payload(*envelope));
  if (!again || *again != *envelope) std::abort();
}

void fuzz_chunk_stream(std::string_view bytes) {
  const ReassemblyLimits limits{.max_pieces = 16, .max_bytes = 4 * kMaxChunkPayload};
  ChunkReassembler reassembler(limits);
  while (!bytes.empty()) {
    // The length byte is capped by what remains: "\x05ab" gives a piece of two bytes.
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(bytes[0]), bytes.size() - 1);
    auto whole = reassembler.accept(bytes.substr(1, n));
    bytes.remove_prefix(1 + n);
    if (reassembler.held_pieces() > limits.max_pieces || reassembler.held_bytes() > limits.max_bytes) std::abort();
    // A message put together may exceed max_bytes by at most one chunk's payload.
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

void fuzz_channel_sign_in(std::string_view bytes) {
  const std::string host_id = "123456789";
  HostSignIn host;
  host.password_secrets = [](std::string_view) { return std::vector<std::string>{std::string(64, 'a')}; };
  host.second_factor_proofs = [](std::string_view, std::string_view) {
    return std::vector<std::string>{std::string(64, 'b')};
  };
  // A few exchanges are counted and answered, then the host takes no more.
  auto counted = std::make_shared<int>(0);
  host.count_exchange = [counted](std::string_view) -> Result<void> {
    // The third and later exchanges are refused until take_back_exchange lowers the count.
    if (++*counted > 2) return fail("no more");
    return {};
  };
  host.take_back_exchange = [counted](std::string_view) { --*counted; };
  ChannelSignIn sign_in(host_id, host);
  const VerifiedCertificates channel{"sha-256 01", "sha-256 02"};
  const auto now = ChannelSignIn::Clock::time_point{};
  bool connected = false;
  auto text_of = [](const nlohmann::json& j, const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Lines go by turns to the viewer side and the server side, starting with the viewer.
  for (bool from_viewer = true; !bytes.empty(); from_viewer = !from_viewer) {
    const std::size_t end = std::min(bytes.find('\n'), bytes.size());
    const std::string_view line = bytes.substr(0, end);
    // The min keeps a last line without a newline from removing past the end.
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (!from_viewer) {
      sign_in.from_server(line);
      continue;
    }
    const auto step = sign_in.from_viewer(std::string(line), channel, now);
    if (step.to_server && !connected) {
      const auto m = nlohmann::json::parse(*step.to_server, nullptr, false);
      // The first text sent to the server must be a connect whose id reduces to this host's id.
      if (!m.is_object() || text_of(m, "t") != "connect" || protocol::reduce_host_id(text_of(m, "id")) != host_id)
        std::abort();
      connected = true;
    }
    if (step.to_viewer) {
      const auto m = nlohmann::json::parse(*step.to_viewer, nullptr, false);
      const std::string t = m.is_object() ? text_of(m, "t") : std::string();
      // Text that is not a JSON object yields "" and so aborts like any other type.
      if (t != "pake_reply" && t != "error") std::abort();
    }
    // After the connect a channel ends only on a refusal of this end's own.
    if (step.end && connected && (step.to_server || !step.to_viewer)) std::abort();
  }
  (void)sign_in.give_up();
}

}  // namespace lw::p2p
