// A password scalar's mask as a share, what a stranger who guesses the
// password would send to cancel the other side's mask: w·M to the host's end
// (SPAKE2's B), w·N to the window (A).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "protocol/hashes.h"
#include "protocol/spake2.h"

namespace lw::test {

// RFC 9382's M and N for P-256, compressed.
inline constexpr std::string_view kSpake2M = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
inline constexpr std::string_view kSpake2N = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// w times the compressed point `base`, uncompressed; empty when it cannot be made.
inline std::vector<std::uint8_t> spake2_mask(const protocol::spake2::Scalar& w, std::string_view base) {
  const auto base_bytes = protocol::bytes_from_hex(base, base.size() / 2);
  if (!base_bytes) return {};
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* point = EC_POINT_new(group);
  BIGNUM* scalar = BN_bin2bn(w.data(), static_cast<int>(w.size()), nullptr);
  std::vector<std::uint8_t> out(protocol::spake2::kShareBytes);
  const bool done = EC_POINT_oct2point(group, point, base_bytes->data(), base_bytes->size(), nullptr) &&
                    EC_POINT_mul(group, point, nullptr, point, scalar, nullptr) &&
                    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                                       nullptr) == out.size();
  BN_free(scalar);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  if (!done) out.clear();
  return out;
}

}  // namespace lw::test
