#include "p2p/signal_payload.h"

#include <array>

#include "p2p/base64.h"
#include "core/utf8.h"
#include "p2p/deflate.h"
#include "p2p/topics.h"
#include "protocol/json_tape.h"
#include "protocol/json_text.h"

namespace lw::p2p {
namespace {

namespace json = lw::protocol::json;

constexpr std::array<json::MemberName, 3> kNames{{{"reply"}, {"sdp"}, {"relay"}}};
constexpr json::NameSet kEnvelopeNames(kNames, kNames.size());

void append_member(std::string& out, std::string_view name, std::string_view value) {
  json::append_string(out, name);
  out += ':';
  json::append_string(out, value);
}

}  // namespace

std::string envelope_json(const Envelope& e) {
  std::string out;
  out.reserve(32 + e.t.size() + e.reply.size() + e.sdp.size() + e.relay.size());
  out += '{';
  append_member(out, "t", e.t);
  out += ',';
  append_member(out, "reply", e.reply);
  out += ',';
  append_member(out, "sdp", e.sdp);
  if (!e.relay.empty()) {
    out += ',';
    append_member(out, "relay", e.relay);
  }
  out += '}';
  return out;
}

std::optional<Envelope> parse_envelope_json(std::string_view text) {
  json::Tape tape;
  std::string error;
  if (!json::parse(text, kEnvelopeNames, tape, error)) return std::nullopt;
  if (tape.empty() || tape[0].kind != json::Kind::Object) return std::nullopt;
  Envelope e;
  std::string* fields[] = {&e.t, &e.reply, &e.sdp, &e.relay};
  constexpr std::string_view kFieldNames[] = {"t", "reply", "sdp", "relay"};
  bool seen[4] = {};
  for (std::size_t k = 1; k < tape[0].end; k = json::value_end(tape, k + 1)) {
    for (std::size_t f = 0; f < 4; ++f) {
      if (tape[k].text != kFieldNames[f]) continue;
      if (seen[f] || tape[k + 1].kind != json::Kind::String) return std::nullopt;
      seen[f] = true;
      *fields[f] = std::move(tape[k + 1].text);
    }
  }
  if (!seen[0] || !seen[2]) return std::nullopt;
  return e;
}

std::string encode_signal_payload(const Envelope& envelope) {
  return std::string(kSignalPrefix) + base64_encode(deflate_raw(envelope_json(envelope)));
}

std::optional<Envelope> decode_signal_payload(std::string_view text) {
  if (!text.starts_with(kSignalPrefix)) return std::nullopt;
  auto compressed = base64_decode(text.substr(kSignalPrefix.size()));
  if (!compressed) return std::nullopt;
  auto json_text = inflate_raw(*compressed, kMaxInflatedEnvelope);
  if (!json_text) return std::nullopt;
  return parse_envelope_json(*json_text);
}

bool is_acceptable_offer(const Envelope& e) {
  return e.t == "offer" && is_reply_topic(e.reply) && !e.sdp.empty() && e.sdp.size() <= kMaxOfferSdp &&
         utf8::is_valid(e.sdp);
}

}  // namespace lw::p2p
