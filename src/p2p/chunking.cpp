#include "p2p/chunking.h"

#include <algorithm>

namespace lw::p2p {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}
std::uint32_t get_le(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::optional<std::uint16_t> chunk_count(std::size_t size) {
  if (size == 0) return std::uint16_t{1};
  const std::size_t n = (size + kMaxChunkPayload - 1) / kMaxChunkPayload;
  if (n > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::string_view chunk_payload(std::string_view message, std::uint16_t index) {
  const std::size_t from = std::min(message.size(), std::size_t{index} * kMaxChunkPayload);
  return message.substr(from, kMaxChunkPayload);
}

void write_chunk(std::string& out, ChunkHeader header, std::string_view payload) {
  out.clear();
  out.reserve(kChunkHeaderSize + payload.size());
  put_u32(out, header.msg_id);
  put_u16(out, header.index);
  put_u16(out, header.count);
  out.append(payload);
}

std::optional<std::vector<std::string>> split_into_chunks(std::uint32_t msg_id, std::string_view message) {
  const auto count = chunk_count(message.size());
  if (!count) return std::nullopt;
  std::vector<std::string> pieces(*count);
  for (std::uint16_t i = 0; i < *count; ++i) {
    write_chunk(pieces[i], {msg_id, i, *count}, chunk_payload(message, i));
  }
  return pieces;
}

std::optional<Chunk> read_chunk(std::string_view bytes) {
  if (bytes.size() < kChunkHeaderSize) return std::nullopt;
  Chunk c;
  c.header.msg_id = get_le(bytes, 0, 4);
  c.header.index = static_cast<std::uint16_t>(get_le(bytes, 4, 2));
  c.header.count = static_cast<std::uint16_t>(get_le(bytes, 6, 2));
  c.payload = bytes.substr(kChunkHeaderSize);
  return c;
}

std::optional<std::string> ChunkReassembler::accept(std::string_view bytes) {
  const auto chunk = read_chunk(bytes);
  if (!chunk) {
    ++refused_;
    return std::nullopt;
  }
  const auto [msg_id, index, count] = chunk->header;
  if (count <= 1) return std::string(chunk->payload);
  if (index >= count) {
    ++refused_;
    return std::nullopt;
  }
  auto it = partial_.find(msg_id);
  if (it == partial_.end()) {
    // A sender fills every piece but the last, so such a message could never fit.
    if (std::size_t{count} - 1 >= limits_.max_pieces ||
        (std::size_t{count} - 1) * kMaxChunkPayload >= limits_.max_bytes) {
      ++refused_;
      return std::nullopt;
    }
    it = partial_.emplace(msg_id, Partial{}).first;
    it->second.count = count;
    order_.push_back(msg_id);
  }
  // The first piece seen fixes the count; a piece beyond it, or one already
  // stored, is not taken.
  if (index >= it->second.count || it->second.slots.contains(index)) {
    ++refused_;
    return std::nullopt;
  }
  const std::size_t size = chunk->payload.size();
  while ((held_pieces_ + 1 > limits_.max_pieces || held_bytes_ + size > limits_.max_bytes) &&
         order_.size() > 1) {
    drop_oldest_except(msg_id);
  }
  if (held_pieces_ + 1 > limits_.max_pieces || held_bytes_ + size > limits_.max_bytes) {
    // This message alone is over the bounds: it can never be delivered.
    drop(msg_id);
    ++refused_;
    return std::nullopt;
  }
  it = partial_.find(msg_id);
  Partial& p = it->second;
  p.slots.emplace(index, std::string(chunk->payload));
  ++p.got;
  p.bytes += size;
  ++held_pieces_;
  held_bytes_ += size;
  if (p.got < p.count) return std::nullopt;

  std::string whole;
  whole.reserve(p.bytes);
  for (const auto& [i, piece] : p.slots) whole.append(piece);
  held_pieces_ -= p.got;
  held_bytes_ -= p.bytes;
  partial_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), msg_id));
  return whole;
}

void ChunkReassembler::drop(std::uint32_t msg_id) {
  auto it = partial_.find(msg_id);
  if (it == partial_.end()) return;
  held_pieces_ -= it->second.got;
  held_bytes_ -= it->second.bytes;
  partial_.erase(it);
  order_.erase(std::find(order_.begin(), order_.end(), msg_id));
  ++dropped_;
}

void ChunkReassembler::drop_oldest_except(std::uint32_t msg_id) {
  for (std::uint32_t id : order_) {
    if (id != msg_id) {
      drop(id);
      return;
    }
  }
}

}  // namespace lw::p2p
