// A TCP proxy on 127.0.0.1 that delays what passes by a fixed time each way,
// for benchmarks that need a round trip longer than loopback's where the
// kernel offers no netem. A connection is opened upstream one delay after it
// came (as the far end would see it), or closed when nothing listens there;
// what either side sends reaches the other one delay later, in order, and an
// end of stream or a reset is passed on the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace lw::bench {

class DelayProxy {
 public:
  DelayProxy(std::uint16_t upstream_port, std::chrono::milliseconds one_way);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::bench
