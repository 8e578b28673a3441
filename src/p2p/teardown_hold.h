// For tests: holds the WebRTC engine's teardowns back, as a stack whose state
// change does not return would. While a TeardownHold lives, each peer
// connection's teardown waits on the engine's GLib thread before it begins,
// and everything queued on that thread after it waits too; the last hold to
// go lets them all go on.
#pragma once

#include <cstddef>

namespace lw::p2p {

class TeardownHold {
 public:
  TeardownHold();
  ~TeardownHold();
  TeardownHold(const TeardownHold&) = delete;
  TeardownHold& operator=(const TeardownHold&) = delete;

  // How many teardowns wait for the holds to go.
  std::size_t waiting() const;
};

// The engine's thread calls it before each teardown: returns at once unless held.
void wait_while_teardowns_held();

}  // namespace lw::p2p
