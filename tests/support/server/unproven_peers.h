// Clients that make a server hold memory before they have proved anything:
// HTTP requests whose body never completes, and host websockets whose first
// message is announced large and then trickled. They run on a thread of their
// own from construction until the object goes, and open again what the server
// ends, as a determined attacker would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lw::test {

struct UnprovenPlan {
  // Connections that each send the headers of a request and all of its body
  // but the last byte.
  int held_bodies = 0;
  std::size_t body_bytes = (std::size_t{2} << 20) - 1;  // the announced Content-Length
  std::string body_target = "/api/hosts/000000/note";
  // Host websockets that announce one text message of `frame_bytes` as their
  // first and send it `chunk` bytes at a time, a `pause` apart.
  int trickled = 0;
  std::size_t frame_bytes = std::size_t{30} << 20;
  std::size_t chunk = 64 * 1024;
  std::chrono::milliseconds pause{10};
  // Wait before opening again a connection the server ended.
  std::chrono::milliseconds reopen_after{50};
};

class UnprovenPeers {
 public:
  UnprovenPeers(std::uint16_t port, UnprovenPlan plan);
  ~UnprovenPeers();
  UnprovenPeers(const UnprovenPeers&) = delete;
  UnprovenPeers& operator=(const UnprovenPeers&) = delete;

  // Closes every connection and ends the thread.
  void stop();

  // Connections that the server ended (closed, reset or answered) so far.
  std::uint64_t ended() const;
  // Connections open now.
  std::int64_t open() const;
  // Payload bytes written so far.
  std::uint64_t sent() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lw::test
