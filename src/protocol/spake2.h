// SPAKE2 (RFC 9382) with the suite P256-SHA256-HKDF-HMAC: two parties that
// share a password scalar w each send one share, and each ends with a key and
// the two confirmation MACs of the transcript. A party that does not know w
// learns nothing it could test a password against offline: each share is a
// fresh point masked with w, and a wrong w gives unrelated keys.
//
// Group arithmetic is OpenSSL's; every multiplication by a secret scalar is one
// of its constant-time single multiplications.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::protocol::spake2 {

inline constexpr std::size_t kScalarBytes = 32;   // big-endian, below the group order
inline constexpr std::size_t kShareBytes = 65;    // an uncompressed point: 0x04, x, y
inline constexpr std::size_t kKeyBytes = 16;      // Ke, KcA, KcB
inline constexpr std::size_t kConfirmBytes = 32;  // HMAC-SHA256

using Scalar = std::array<std::uint8_t, kScalarBytes>;
using Share = std::array<std::uint8_t, kShareBytes>;
using Confirmation = std::array<std::uint8_t, kConfirmBytes>;
using Key = std::array<std::uint8_t, kKeyBytes>;

// A sends pA = x*G + w*M, B sends pB = y*G + w*N.
enum class Role { A, B };

// What both sides of a run that shared w compute alike.
struct Outcome {
  Key ke;           // the shared key
  Key kc_a;         // A's confirmation key
  Key kc_b;         // B's confirmation key
  Confirmation confirm_a;  // MAC(KcA, TT), what A sends
  Confirmation confirm_b;  // MAC(KcB, TT), what B sends
};

// The identities and additional data of a run; A's and B's identity go into the
// transcript, the additional data into the confirmation keys.
struct Context {
  std::string_view id_a;
  std::string_view id_b;
  std::string_view aad;
};

// The big-endian number `bytes` modulo the group order. Give at least 64 more
// bits than the order has (48 bytes or more) for a scalar without bias.
Scalar reduce_scalar(std::span<const std::uint8_t> bytes);

// One party of one run. Movable, not copyable; the secret scalar is wiped when
// the party goes.
class Party {
 public:
  // A fresh secret scalar from OpenSSL's random generator.
  static Result<Party> start(Role role, const Scalar& w);
  // A chosen secret scalar (the test vectors); it must be below the order and
  // not zero.
  static Result<Party> start_with(Role role, const Scalar& w, const Scalar& secret);

  Party(Party&&) noexcept;
  Party& operator=(Party&&) noexcept;
  ~Party();

  Role role() const;
  const Share& share() const;

  // The run's keys from the other party's share. An error when that share is
  // not an uncompressed point of the group, or unmasks to the identity (a
  // share made to cancel w): the run must then end.
  Result<Outcome> finish(std::span<const std::uint8_t> peer_share, const Context& context) const;

 private:
  struct State;
  explicit Party(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lw::protocol::spake2
