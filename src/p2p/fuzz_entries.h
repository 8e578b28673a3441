// Entry points for fuzzing the direct path's readers of outside bytes. Each
// takes any bytes, and stops the process (std::abort) when a reader breaks one
// of its promises: a round trip that changes a record, a bound exceeded.
#pragma once

#include <string_view>

namespace lw::p2p {

// decode_signal_payload on the bytes; a record read back must re-encode to a
// payload that reads as the same record.
void fuzz_signal_payload(std::string_view bytes);

// The bytes cut into pieces (each a 1-byte length, then that many bytes) fed
// to one reassembler with small bounds, which must hold at all times.
void fuzz_chunk_stream(std::string_view bytes);

// A TURN credentials answer; every kept url must have a usable scheme.
void fuzz_turn_credentials(std::string_view bytes);

// A subscription stream: lines split (with a small line cap) and read.
void fuzz_topic_stream(std::string_view bytes);

// Texts on the host's end of a direct channel (lines, by turns from the viewer
// and from the server): nothing reaches the server before a connect for this
// host, what this end answers the viewer is a pake_reply or an error, and only
// a refusal of the first text ends the channel.
void fuzz_channel_sign_in(std::string_view bytes);

}  // namespace lw::p2p
