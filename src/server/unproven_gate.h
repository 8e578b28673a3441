// What the server holds for connections that have not proved anything yet: an
// HTTP request being read, a host socket before its register, a viewer socket
// before the host has admitted it. Their buffers come out of one server-wide
// byte budget, and one client address may keep only so many of them at once,
// so that no one can make the server swell before they are known. Proven
// sessions leave the gate and are never touched by it.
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

  // Sets the bytes this connection holds now. When the budget has no room,
  // the oldest other unproven connections that hold bytes are closed until it
  // has. False when it cannot have room (more than the whole budget), when
  // this connection was itself closed to make room, or after prove(): the
  // caller then ends the connection.
  bool hold(std::size_t bytes);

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

  // A slot for a new connection from `address`; none when that address
  // already keeps its share of unproven connections. `close` ends the
  // connection from any thread without waiting (the gate calls it while it
  // holds its lock) when the budget needs its bytes.
  std::optional<UnprovenSlot> admit(const std::string& address, std::function<void()> close);

  // Bytes held now, and connections in the gate now (for tests and logs).
  std::size_t used() const;
  std::size_t connections() const;
  const UnprovenLimits& limits() const;

 private:
  std::shared_ptr<UnprovenSlot::Shared> shared_;
};

}  // namespace lw::server
