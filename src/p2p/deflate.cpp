#include "p2p/deflate.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <zlib.h>

namespace lw::p2p {

std::string deflate_raw(std::string_view bytes) {
  z_stream z{};
  // Only a lack of memory can make these fail; the caller cannot go on without it.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::optional<std::string> inflate_raw(std::string_view bytes, std::size_t max_out) {
  if (bytes.size() > UINT32_MAX) return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  std::optional<std::string> result;
  for (;;) {
    if (out.size() >= max_out) {  // the cap: stop without looking further
      result = std::move(out);
      break;
    }
    const std::size_t grow = std::min<std::size_t>(std::max<std::size_t>(out.size(), 16384), max_out - out.size());
    const std::size_t had = out.size();
    out.resize(had + grow);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = static_cast<uInt>(grow);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(had + grow - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) result = std::move(out);
      break;
    }
    if (rc != Z_OK) break;  // corrupt data, or input used up before the stream ended
    if (z.avail_in == 0 && z.avail_out != 0) break;  // unfinished stream
  }
  inflateEnd(&z);
  return result;
}

}  // namespace lw::p2p
