// The LAN discovery datagrams, both kinds on the same bytes: what the readers
// accept, written again, reads back the same, and an answer's values are usable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/lan_discovery.h"

namespace n = lw::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto query = n::parse_query(bytes)) {
    if (n::parse_query(n::encode_query(*query)) != query) std::abort();
    if (query->kind != n::Query::Kind::Id && !query->id.empty()) std::abort();
  }
  if (auto answer = n::parse_answer(bytes)) {
    if (n::parse_answer(n::serialize_answer(*answer)) != answer) std::abort();
    if (!answer->server.starts_with("http://") && !answer->server.starts_with("https://")) std::abort();
    if (answer->id && (answer->id->size() < 6 || answer->id->size() > 12)) std::abort();
    (void)n::answers_json({*answer});
  }
  return 0;
}
