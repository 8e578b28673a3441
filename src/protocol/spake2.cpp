/*
 * Runs one side of a SPAKE2 exchange on P-256, keyed by a password scalar w. Party::start draws a
 * random secret and hands it to start_with, which publishes secret*G plus w*M for role A or w*N
 * for role B as an uncompressed point. Party::finish checks the other share, removes that side's
 * mask, and multiplies the result by its own secret to reach the shared point. From a
 * length-prefixed transcript it then derives a session key and two confirmation MACs. All calls
 * read one lazily built Suite, and the secret bytes are wiped once used.
 */
#include "protocol/spake2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "protocol/hashes.h"

namespace lw::protocol::spake2 {

namespace {

// The suite's fixed points, as RFC 9382 gives them (compressed).
constexpr std::string_view kM = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
constexpr std::string_view kN = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// Deleters that let unique_ptr own OpenSSL objects; numbers and points are cleared before they are
// freed, so secret values leave no copy in freed memory.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

// P-256 with M and N, made once; OpenSSL reads a group from any thread.
struct Suite {
  EC_GROUP* group = nullptr;
  EC_POINT* m = nullptr;
  EC_POINT* n = nullptr;
  BIGNUM* order = nullptr;

  // Any failed step aborts, so every later use of suite() may rely on a complete group, both
  // points and the order.
  Suite() {
    group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    m = EC_POINT_new(group);
    n = EC_POINT_new(group);
    order = BN_new();
    const auto mb = *bytes_from_hex(kM, 33);
    const auto nb = *bytes_from_hex(kN, 33);
    if (!group || !m || !n || !order || !EC_GROUP_get_order(group, order, nullptr) ||
        !EC_POINT_oct2point(group, m, mb.data(), mb.size(), nullptr) ||
        !EC_POINT_oct2point(group, n, nb.data(), nb.size(), nullptr))
      std::abort();  // OpenSSL without P-256: nothing here can work
  }
};

const Suite& suite() {
  static const Suite s;
  return s;
}

// Reads the bytes as a big-endian number and marks it for OpenSSL's constant-time paths; returns
// null if allocation fails.
Bn bn_from(std::span<const std::uint8_t> bytes) {
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// Writes b big-endian, left-padded with zeros to the full scalar width; fails when b needs more
// bytes than that.
bool to_scalar(const BIGNUM* b, Scalar& out) { return BN_bn2binpad(b, out.data(), static_cast<int>(out.size())) > 0; }

bool to_share(const EC_POINT* p, Share& out, BN_CTX* ctx) {
  return EC_POINT_point2oct(suite().group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) ==
         out.size();
}

// scalar * point, or scalar * G when `point` is null: OpenSSL's constant-time
// single multiplication either way (a combined g and point multiplication is not).
Point times(const BIGNUM* scalar, const EC_POINT* point, BN_CTX* ctx) {
  Point r(EC_POINT_new(suite().group));
  if (!r) return nullptr;
  const int done = point ? EC_POINT_mul(suite().group, r.get(), nullptr, point, scalar, ctx)
                         : EC_POINT_mul(suite().group, r.get(), scalar, nullptr, nullptr, ctx);
  return done ? std::move(r) : nullptr;
}

void append_with_length(std::vector<std::uint8_t>& tt, std::span<const std::uint8_t> bytes) {
  std::uint64_t n = bytes.size();
  // An eight-byte little-endian length comes first, then the bytes: a 5-byte field starts 05 00 00
  // 00 00 00 00 00, so field boundaries in the transcript cannot shift.
  for (int i = 0; i < 8; ++i) tt.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  tt.insert(tt.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HKDF-SHA256 with no salt (a block of zeros).
bool hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!kctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const bool done = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  return done;
}

}  // namespace

struct Party::State {
  Role role = Role::A;
  Bn w;
  Bn secret;
  Scalar w_bytes{};
  Share share{};

  ~State() { OPENSSL_cleanse(w_bytes.data(), w_bytes.size()); }
};

Scalar reduce_scalar(std::span<const std::uint8_t> bytes) {
  Scalar out{};
  Bn b = bn_from(bytes);
  BnCtx ctx(BN_CTX_new());
  // Interprets the bytes big-endian and reduces them modulo the group order, e.g. bytes equal to
  // the order give zero; any OpenSSL failure aborts.
  if (!b || !ctx || !BN_nnmod(b.get(), b.get(), suite().order, ctx.get()) || !to_scalar(b.get(), out)) std::abort();
  return out;
}

Party::Party(std::unique_ptr<State> state) : state_(std::move(state)) {}
Party::Party(Party&&) noexcept = default;
Party& Party::operator=(Party&&) noexcept = default;
Party::~Party() = default;

Role Party::role() const { return state_->role; }
const Share& Party::share() const { return state_->share; }

Result<Party> Party::start(Role role, const Scalar& w) {
  Bn secret(BN_new());
  if (!secret) return fail("out of memory");
  BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
  // The random range is [0, order); redrawing on zero leaves a secret in [1, order), which
  // start_with requires.
  do {
    if (!BN_priv_rand_range(secret.get(), suite().order)) return fail("the random generator failed");
  } while (BN_is_zero(secret.get()));
  Scalar bytes{};
  if (!to_scalar(secret.get(), bytes)) return fail("out of memory");
  auto party = start_with(role, w, bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return party;
}

Result<Party> Party::start_with(Role role, const Scalar& w, const Scalar& secret) {
  auto s = std::make_unique<State>();
  s->role = role;
  s->w_bytes = w;
  s->w = bn_from(w);
  s->secret = bn_from(secret);
  BnCtx ctx(BN_CTX_new());
  if (!s->w || !s->secret || !ctx) return fail("out of memory");
  if (BN_is_zero(s->secret.get()) || BN_cmp(s->secret.get(), suite().order) >= 0 ||
      BN_cmp(s->w.get(), suite().order) >= 0)
    return fail("a scalar is not below the group order");
  Point own = times(s->secret.get(), nullptr, ctx.get());
  // A adds w*M and B adds w*N, so each share is masked by the very point the other side removes in
  // finish.
  Point mask = times(s->w.get(), role == Role::A ? suite().m : suite().n, ctx.get());
  if (!own || !mask || !EC_POINT_add(suite().group, own.get(), own.get(), mask.get(), ctx.get()) ||
      !to_share(own.get(), s->share, ctx.get()))
    return fail("the share could not be computed");
  return Party(std::move(s));
}

Result<Outcome> Party::finish(std::span<const std::uint8_t> peer_share, const Context& context) const {
  const State& s = *state_;
  const EC_GROUP* group = suite().group;
  // Only the uncompressed form is accepted, with its leading 0x04 byte and the exact size, which
  // is the same form to_share writes.
  if (peer_share.size() != kShareBytes || peer_share[0] != 0x04) return fail("the other share is not a point");
  BnCtx ctx(BN_CTX_new());
  Point peer(EC_POINT_new(group));
  if (!ctx || !peer) return fail("out of memory");
  // Rejects bytes that do not decode, a point off the curve, and the point at infinity before any
  // arithmetic with the secret.
  if (!EC_POINT_oct2point(group, peer.get(), peer_share.data(), peer_share.size(), ctx.get()) ||
      EC_POINT_is_on_curve(group, peer.get(), ctx.get()) != 1 || EC_POINT_is_at_infinity(group, peer.get()))
    return fail("the other share is not a point");
  // The other side's mask comes off: A takes w*N from pB, B takes w*M from pA.
  Point mask = times(s.w.get(), s.role == Role::A ? suite().n : suite().m, ctx.get());
  if (!mask || !EC_POINT_invert(group, mask.get(), ctx.get()) ||
      !EC_POINT_add(group, peer.get(), peer.get(), mask.get(), ctx.get()))
    return fail("the other share could not be read");
  // With secret x for A and y for B, the unmasked peer is y*G or x*G, so both sides reach the same
  // point x*y*G.
  Point k = times(s.secret.get(), peer.get(), ctx.get());
  if (!k) return fail("the shared point could not be computed");
  // With the cofactor 1 of P-256, only a share that cancels the mask gives the identity.
  if (EC_POINT_is_at_infinity(group, k.get())) return fail("the other share is not a point");
  Share k_bytes{};
  if (!to_share(k.get(), k_bytes, ctx.get())) return fail("the shared point could not be encoded");

  Share theirs{};
  std::memcpy(theirs.data(), peer_share.data(), kShareBytes);
  // Shares are ordered by role, not by who is computing, so A and B build byte-identical
  // transcripts.
  const Share& p_a = s.role == Role::A ? s.share : theirs;
  const Share& p_b = s.role == Role::B ? s.share : theirs;
  std::vector<std::uint8_t> tt;
  // The transcript holds w and the shared point, and `out` the keys: both are
  // wiped on every way out, once the result holds its own copy.
  Outcome out{};
  struct Wipe {
    std::vector<std::uint8_t>& tt;
    Outcome& out;
    ~Wipe() {
      OPENSSL_cleanse(tt.data(), tt.size());
      OPENSSL_cleanse(&out, sizeof out);
    }
  } wipe{tt, out};
  // The transcript holds six length prefixes, three shares and w. Reserving it all up front stops
  // the vector from reallocating, which would leave an unwiped copy of w or the shared point in
  // freed memory.
  tt.reserve(6 * 8 + context.id_a.size() + context.id_b.size() + 3 * kShareBytes + kScalarBytes);
  append_with_length(tt, bytes_of(context.id_a));
  append_with_length(tt, bytes_of(context.id_b));
  append_with_length(tt, p_a);
  append_with_length(tt, p_b);
  append_with_length(tt, k_bytes);
  append_with_length(tt, s.w_bytes);
  OPENSSL_cleanse(k_bytes.data(), k_bytes.size());

  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> main{};
  SHA256(tt.data(), tt.size(), main.data());
  // The first kKeyBytes of the transcript hash form the session key; the remaining bytes key the
  // HKDF that yields both confirmation keys.
  std::memcpy(out.ke.data(), main.data(), kKeyBytes);
  std::string info = "ConfirmationKeys";
  info.append(context.aad);
  std::array<std::uint8_t, 2 * kKeyBytes> confirmation_keys{};
  // The aad is appended to the info label, so a different aad changes the confirmation keys and
  // MACs while the session key stays the same.
  const bool derived = hkdf_sha256(std::span(main).subspan(kKeyBytes), bytes_of(info), confirmation_keys);
  OPENSSL_cleanse(main.data(), main.size());
  if (!derived) return fail("the confirmation keys could not be derived");
  std::memcpy(out.kc_a.data(), confirmation_keys.data(), kKeyBytes);
  std::memcpy(out.kc_b.data(), confirmation_keys.data() + kKeyBytes, kKeyBytes);
  OPENSSL_cleanse(confirmation_keys.data(), confirmation_keys.size());
  // Both confirmations are MACs over the same transcript, so either side gets both values.
  out.confirm_a = hmac_sha256(out.kc_a, tt);
  out.confirm_b = hmac_sha256(out.kc_b, tt);
  return Result<Outcome>(out);
}

}  // namespace lw::protocol::spake2
