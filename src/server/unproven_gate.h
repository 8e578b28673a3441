// What the server holds for connections that have not proved anything yet: an
// HTTP request being read, a host socket before its register, a viewer socket
// before the host has admitted it. Their buffers come out of one server-wide
// byte budget, and one client address (an IPv4 address, an IPv6 /64) may keep
// only so many of them at once, and for IPv6 so may its /56 and its /48 (one
// site holds 65,536 /64s), so that no one can make the server swell before
// they are known. Proven sessions leave the gate and are never touched by it.
//
// Over the budget, a connection that wants a large share (a request body, a
// large message) is refused, and large shares together leave an eighth of the
// budget free; a connection that wants a little (headers, a first message)
// gets it by closing the oldest large holders, then the oldest small ones. So
// a flood of large requests is turned away cheaply, and a small request, a
// health check or a host's register still gets in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lw::server {

struct UnprovenLimits {
  std::size_t budget_bytes = std::size_t{64} << 20;
  std::size_t per_address = 64;  // unproven connections one client address may keep
  std::size_t per_56 = 128;      // ... all the addresses of an IPv6 /56 together
  std::size_t per_48 = 256;      // ... and of an IPv6 /48
};

// The network of a refused client that keeps as many unproven connections as
// it may (its address_key, or its /56 or /48), and how many that is.
struct FullNetwork {
  std::string key;
  std::size_t most = 0;
};

class UnprovenGate;

// One unproven connection's place in the gate; leaving it (destruction or
// prove()) gives back its bytes and its address's place.
class UnprovenSlot {
 public:
  UnprovenSlot() = default;
  UnprovenSlot(UnprovenSlot&& o) noexcept;
  UnprovenSlot& operator=(UnprovenSlot&& o) noexcept;
  UnprovenSlot(const UnprovenSlot&) = delete;
  UnprovenSlot& operator=(const UnprovenSlot&) = delete;
  ~UnprovenSlot();

  // Sets the bytes this connection holds now, making room as told above; no
  // more than it holds already is always granted. False when there is no
  // room for it, when this connection was itself closed to make room, or
  // after prove(): the caller then ends the connection (what it held is given
  // back already).
  bool hold(std::size_t bytes);

  // The connection is counted from now on for the client address `ip`: a
  // request through a tunnel or a proxy names its client only once its
  // headers are read. False, and still counted where it was, when that
  // address (or its /56 or /48) already keeps its share, which `full` is
  // then told, or when the slot is out of the gate.
  bool move_to(const std::string& ip, FullNetwork* full = nullptr);

  // The connection has proved itself: it leaves the gate for good.
  void prove();

  bool in_gate() const { return static_cast<bool>(gate_); }

 private:
  friend class UnprovenGate;
  struct Shared;
  UnprovenSlot(std::shared_ptr<Shared> gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
  void leave();
  std::shared_ptr<Shared> gate_;
  std::uint64_t id_ = 0;
};

class UnprovenGate {
 public:
  explicit UnprovenGate(UnprovenLimits limits);

  // A slot for a new connection from the client address `ip` (an IPv6
  // client counts by its /64, /56 and /48); none when one of them already
  // keeps its share of unproven connections, which `full` is then told.
  // `close` ends the connection from any thread without waiting (the gate
  // calls it while it holds its lock) when the budget needs its bytes.
  std::optional<UnprovenSlot> admit(const std::string& ip, std::function<void()> close,
                                    FullNetwork* full = nullptr);

  // Bytes held now, and connections in the gate now (for tests and logs).
  std::size_t used() const;
  std::size_t connections() const;
  const UnprovenLimits& limits() const;

 private:
  std::shared_ptr<UnprovenSlot::Shared> shared_;
};

}  // namespace lw::server
