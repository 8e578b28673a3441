// Clients that make a server hold memory before they have proved anything:
// HTTP requests whose body never completes, and websockets (a host before its
// register, a viewer before it is admitted) whose message is announced large
// and then trickled. They run on a thread of their
// own from construction until the object goes, and open again what the server
// ends, as a determined attacker would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

struct UnprovenPlan {
  // Connections that each send the headers of a request and all of its body
  // but the last byte (with `chunked`, 64 KiB chunks without the last one).
  int held_bodies = 0;
  std::size_t body_bytes = (std::size_t{2} << 20) - 1;  // the announced Content-Length
  bool chunked = false;
  std::string body_target = "/api/hosts/000000/note";
  // Websockets on `trickle_path` that send `trickle_first` whole (when not
  // empty), then announce one text message of `frame_bytes` and send it
  // `chunk` bytes at a time, a `pause` apart, all but its last `held_back`.
  int trickled = 0;
  std::string trickle_path = "/ws/host";
  std::string trickle_first;
  std::size_t frame_bytes = std::size_t{30} << 20;
  std::size_t held_back = 0;
  std::size_t chunk = 64 * 1024;
  std::chrono::milliseconds pause{10};
  // A trickling websocket answers the server's close frame with its own at
  // once, even in the middle of its message, as a careless client does.
  bool answer_close = false;
  // Wait before opening again a connection the server ended.
  std::chrono::milliseconds reopen_after{50};
  // Local addresses the connections come from in turn (127.0.0.x are all
  // loopback); empty: the system's choice.
  std::vector<std::string> sources;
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
