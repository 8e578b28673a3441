// Tells, for each SCTP stream of a pipeline, when the data channel messages
// handed to the stack have gone into the SCTP encoder. GStreamer 1.22.0's
// channel close removes the stream's encoder input as soon as the channel's
// own queue is empty, which it is a moment before the last message has gone
// in: a message sent just before a close could be dropped, and the far end
// saw the close without it. A close waits here until everything sent has gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

typedef struct _GstElement GstElement;

namespace lw::p2p {

class EncoderArrivals {
 public:
  // Watches the encoders `pipeline` gets from now on.
  static std::shared_ptr<EncoderArrivals> watch(GstElement* pipeline);

  // Messages (the channel's own control messages not counted) that reached the
  // encoder's input for `stream`; nothing when the stream has no input there,
  // so that nothing more can go in.
  std::optional<std::uint64_t> arrived(int stream) const;

  // A flag set once the message going into `stream`'s input, if one is, has
  // gone all the way in (at once when none is); null without an input.
  std::shared_ptr<std::atomic<bool>> when_idle(int stream) const;

  struct State;
  explicit EncoderArrivals(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lw::p2p
