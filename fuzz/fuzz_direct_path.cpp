// One reader of the direct path per target, through its entry point in the
// p2p module (which aborts when the reader breaks a promise).
#include <cstdint>
#include <string_view>

#include "p2p/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
#if defined(LW_FUZZ_P2P_signal_payload)
  lw::p2p::fuzz_signal_payload(bytes);
#elif defined(LW_FUZZ_P2P_chunk_stream)
  lw::p2p::fuzz_chunk_stream(bytes);
#elif defined(LW_FUZZ_P2P_turn_credentials)
  lw::p2p::fuzz_turn_credentials(bytes);
#elif defined(LW_FUZZ_P2P_topic_stream)
  lw::p2p::fuzz_topic_stream(bytes);
#elif defined(LW_FUZZ_P2P_channel_sign_in)
  lw::p2p::fuzz_channel_sign_in(bytes);
#else
#error "define one LW_FUZZ_P2P_<reader>"
#endif
  return 0;
}
