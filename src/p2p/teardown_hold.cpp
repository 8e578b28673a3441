#include "p2p/teardown_hold.h"

#include <condition_variable>
#include <mutex>

namespace lw::p2p {

namespace {

struct Holds {
  std::mutex mu;
  std::condition_variable released;
  int holds = 0;
  std::size_t waiting = 0;
};

Holds& holds() {
  static Holds h;
  return h;
}

}  // namespace

TeardownHold::TeardownHold() {
  std::lock_guard lock(holds().mu);
  ++holds().holds;
}

TeardownHold::~TeardownHold() {
  Holds& h = holds();
  {
    std::lock_guard lock(h.mu);
    --h.holds;
  }
  h.released.notify_all();
}

std::size_t TeardownHold::waiting() const {
  std::lock_guard lock(holds().mu);
  return holds().waiting;
}

void wait_while_teardowns_held() {
  Holds& h = holds();
  std::unique_lock lock(h.mu);
  if (h.holds == 0) return;
  ++h.waiting;
  h.released.wait(lock, [&h] { return h.holds == 0; });
  --h.waiting;
}

}  // namespace lw::p2p
