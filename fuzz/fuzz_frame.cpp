// The binary frame and its sid prefix: a frame that is read, written again,
// gives back exactly its bytes (the reader refuses anything left over).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/frame.h"

namespace p = lw::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto frame = p::decode_binary_frame(bytes)) {
    auto again = p::encode_binary_frame(false, 0, frame->seq, frame->fw, frame->fh, frame->tiles);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  if (auto split = p::split_sid_prefix(bytes)) {
    if (split->frame.size() + p::kSidPrefixSize != size) std::abort();
    (void)p::decode_binary_frame(split->frame);
  }
  return 0;
}
