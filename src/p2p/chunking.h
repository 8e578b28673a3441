// Binary messages on the data channel travel as DataChannelChunk pieces:
// little-endian u32 msg_id, u16 index, u16 count, then at most 15,992 payload
// bytes (16,000 bytes a piece). A count of 0 or 1 carries a whole message.
//
// A text message larger than one channel message travels the same way, as the
// pieces of its UTF-8 bytes under a msg_id with the top bit set; binary
// messages are numbered below that bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lw::p2p {

inline constexpr std::size_t kChunkHeaderSize = 8;
inline constexpr std::size_t kMaxChunkPayload = 15'992;
inline constexpr std::size_t kMaxChunkSize = kChunkHeaderSize + kMaxChunkPayload;
inline constexpr std::uint32_t kTextPieceFlag = 0x8000'0000;

struct ChunkHeader {
  std::uint32_t msg_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
};

// The msg_id after `id` for binary messages: 1, 2, … up to 2^31 - 1, then 0.
inline std::uint32_t next_binary_msg_id(std::uint32_t id) { return (id + 1) & ~kTextPieceFlag; }
// The msg_id after `id` for texts in pieces: the top bit set, the rest counting.
inline std::uint32_t next_text_msg_id(std::uint32_t id) { return kTextPieceFlag | ((id + 1) & ~kTextPieceFlag); }
inline bool is_text_piece(const ChunkHeader& header) { return (header.msg_id & kTextPieceFlag) != 0; }

struct Chunk {
  ChunkHeader header;
  std::string_view payload;  // points into the bytes given to read_chunk
};

// Pieces a message of `size` bytes needs (1 for an empty one); nullopt when it
// needs more than a u16 count can say (over 1 GiB).
std::optional<std::uint16_t> chunk_count(std::size_t size);

// The payload of piece `index` of `message`.
std::string_view chunk_payload(std::string_view message, std::uint16_t index);

// Writes one piece into `out` (replacing its content; reuse it between pieces).
void write_chunk(std::string& out, ChunkHeader header, std::string_view payload);

// Every piece of `message` in order; nullopt when it is too large to split.
std::optional<std::vector<std::string>> split_into_chunks(std::uint32_t msg_id, std::string_view message);

// Reads the header of a piece; nullopt when fewer than 8 bytes arrived.
std::optional<Chunk> read_chunk(std::string_view bytes);

// What one channel holds while messages are incomplete. A peer never decides
// how much we keep: over either bound the oldest partial message is dropped.
struct ReassemblyLimits {
  std::size_t max_pieces = 8192;         // pieces held across partial messages
  std::size_t max_bytes = 64u << 20;     // payload bytes held across partial messages
};

// Puts pieces back together, for one channel. Pieces of different messages may
// interleave and arrive in any order; a repeated piece is ignored, as is a
// piece whose index is not below its message's count.
class ChunkReassembler {
 public:
  explicit ChunkReassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Takes one binary channel message; returns a whole message once complete.
  std::optional<std::string> accept(std::string_view bytes);

  std::size_t partial_messages() const { return order_.size(); }
  std::size_t held_pieces() const { return held_pieces_; }
  std::size_t held_bytes() const { return held_bytes_; }
  // Pieces refused (short, bad index, repeated) and partial messages dropped.
  std::uint64_t refused_pieces() const { return refused_; }
  std::uint64_t dropped_messages() const { return dropped_; }

 private:
  struct Partial {
    std::uint16_t count = 0;
    std::uint16_t got = 0;
    std::size_t bytes = 0;
    std::map<std::uint16_t, std::string> slots;  // only the pieces that came
  };

  void drop(std::uint32_t msg_id);
  void drop_oldest_except(std::uint32_t msg_id);

  ReassemblyLimits limits_;
  std::unordered_map<std::uint32_t, Partial> partial_;
  std::deque<std::uint32_t> order_;  // msg_ids of partial messages, oldest first
  std::size_t held_pieces_ = 0;
  std::size_t held_bytes_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace lw::p2p
