// The rendezvous server: HTTP and websockets on one listener, one event loop
// per thread with each connection on one loop at a time (a viewer's websocket
// moves to its host's loop, so a relayed session runs on one thread), and a
// small pool for the admin interface's file work. It never owns the process: no signal handling,
// no exit; the caller stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "server/state.h"
#include "server/unproven_gate.h"

namespace lw::server {

// The server's fixed waits. Tests shorten them; nothing else should.
struct ServerTimeouts {
  std::chrono::milliseconds host_first_message{10'000};
  std::chrono::milliseconds viewer_first_message{15'000};
  std::chrono::milliseconds viewer_auth{60'000};
  std::chrono::milliseconds ping_interval{25'000};
  // A websocket peer from which nothing has come for this long, not even the
  // answer to a ping, is ended as if its connection had broken: a machine
  // that froze or lost power keeps no host online and no viewer waiting.
  // Three pings at the default interval.
  std::chrono::milliseconds peer_silence{75'000};
  // An HTTP request's headers must have come within `http_headers` of the
  // start of the wait for it, and a small request as a whole within
  // `http_request`; a body adds a second for every `http_body_rate` bytes.
  std::chrono::milliseconds http_headers{5'000};
  std::chrono::milliseconds http_request{30'000};
  std::size_t http_body_rate = 64 * 1024;
  // How long a stop waits for its closed connections to end on their own
  // before it cuts off what is left.
  std::chrono::milliseconds stop_grace{5'000};
};

// The most each socket's outgoing queue may hold; a socket whose peer lets
// more pile up is closed like a broken one. A frame is at most a few MB.
struct SocketLimits {
  std::size_t viewer_queue_bytes = std::size_t{64} << 20;
  std::size_t host_queue_bytes = std::size_t{64} << 20;
};

struct ServerOptions {
  std::string listen = "0.0.0.0:21118";  // ADDR:PORT, IPv6 as [ADDR]:PORT; port 0 picks one
  std::filesystem::path data_dir;
  const lw::Clock* clock = &lw::system_clock();
  std::size_t threads = 0;  // 0: one per core
  ServerTimeouts timeouts;
  SocketLimits limits;
  UnprovenLimits unproven;
  // How often hosts may register, and how many ids the server keeps.
  RegistrationLimits registrations;
  // Settings otherwise read from OSTRANE_ADMIN_TOKEN and OSTRANE_TRUST_PROXY.
  // Left unset, the process environment also overrides these options:
  // LANTERNWICK_UNPROVEN_BUDGET_MB (unproven.budget_bytes, in MiB),
  // LANTERNWICK_UNPROVEN_PER_ADDRESS (unproven.per_address, and twice and
  // four times it for unproven.per_56 and per_48),
  // LANTERNWICK_PEER_SILENCE_SECS (timeouts.peer_silence; the ping interval
  // becomes at most a third of it, so a live peer is asked three times),
  // LANTERNWICK_NEW_IDS_PER_MINUTE (registrations.new_ids_per_minute) and
  // LANTERNWICK_MAX_HOSTS (registrations.max_known_ids).
  std::optional<StateEnv> env;
  // Set by the tunnel client that this program runs in front of the server,
  // while it runs: requests that it forwards are then counted by the address
  // its header names (client_ip.h). None for a server without a tunnel.
  std::shared_ptr<const std::atomic<bool>> tunnel_runs;
  // Tests only: runs on the connection's loop each time a request has been
  // read, before it is answered, so that a test can hold a loop right there.
  std::function<void()> on_request_read;
};

class RunningServer {
 public:
  virtual ~RunningServer() = default;
  virtual std::uint16_t port() const = 0;
  // The bound address as ADDR:PORT, e.g. "0.0.0.0:21118".
  virtual std::string address() const = 0;
  virtual const std::filesystem::path& data_dir() const = 0;
  virtual const std::string& admin_token() const = 0;
  // The shared state; its known hosts and audit log are gone once stopped.
  virtual RendezvousState& state() = 0;
  // What the server holds now: its open connections, and among them those
  // that have proved nothing yet with the bytes counted for them.
  struct Held {
    std::size_t connections = 0;
    std::size_t unproven = 0;
    std::size_t unproven_bytes = 0;
  };
  virtual Held held() const { return {}; }
  // Stops serving, closes every connection, writes pending files and then
  // lets the data folder go (the next server may take it). Idempotent; the
  // destructor calls it. Call it from outside the server's own threads.
  virtual void stop() = 0;
  // Blocks until stop() has run (from any thread).
  virtual void wait() = 0;
};

// Binds, loads the data folder and starts serving on its own threads; returns
// at once. Fails with one sentence when the address is unusable or busy, or
// the data folder cannot be used.
Result<std::unique_ptr<RunningServer>> start_server(ServerOptions options);

// Whether `listen` is an ADDR:PORT that start_server can read (binding is not
// tried); the error is the sentence start_server would fail with.
Result<void> check_listen_address(const std::string& listen);

}  // namespace lw::server
