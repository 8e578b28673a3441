// SPAKE2 against RFC 9382's own test vectors, the shares it must refuse, and
// the direct sign-in's formulas against the known case the viewer page checks too.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "protocol/direct_sign_in.h"
#include "protocol/hashes.h"
#include "protocol/spake2.h"
#include "support/spake2_mask.h"

namespace lw::protocol {
namespace {

using spake2::Party;
using spake2::Role;

nlohmann::json read_json(const char* path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& hex) {
  std::array<std::uint8_t, N> out{};
  auto bytes = bytes_from_hex(hex, N);
  EXPECT_TRUE(bytes) << hex;
  if (bytes) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::vector<std::uint8_t> raw(const std::string& hex) { return *bytes_from_hex(hex, hex.size() / 2); }

TEST(Spake2, MatchesEveryVectorOfTheRfcOnBothSides) {
  const auto rfc = read_json(LW_SPAKE2_VECTORS);
  ASSERT_TRUE(rfc.is_object()) << LW_SPAKE2_VECTORS;
  ASSERT_EQ(rfc["vectors"].size(), 4u);
  for (const auto& v : rfc["vectors"]) {
    const std::string id_a = v["idA"], id_b = v["idB"];
    SCOPED_TRACE("A='" + id_a + "', B='" + id_b + "'");
    const auto w = fixed<32>(v["w"]);
    auto a = Party::start_with(Role::A, w, fixed<32>(v["x"]));
    auto b = Party::start_with(Role::B, w, fixed<32>(v["y"]));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex_lower(a->share()), v["pA"]);
    EXPECT_EQ(hex_lower(b->share()), v["pB"]);
    const spake2::Context context{id_a, id_b, ""};
    for (auto [side, outcome] : {std::pair{"A", a->finish(b->share(), context)}, {"B", b->finish(a->share(), context)}}) {
      SCOPED_TRACE(side);
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(hex_lower(outcome->ke), v["ke"]);
      EXPECT_EQ(hex_lower(outcome->kc_a), v["kcA"]);
      EXPECT_EQ(hex_lower(outcome->kc_b), v["kcB"]);
      EXPECT_EQ(hex_lower(outcome->confirm_a), v["cA"]);
      EXPECT_EQ(hex_lower(outcome->confirm_b), v["cB"]);
    }
  }
}

TEST(Spake2, FreshRunsAgreeOnlyWhenTheyShareTheScalarAndTheContext) {
  const auto w = direct_password_scalar(password_secret("5a17", "right"));
  const auto other = direct_password_scalar(password_secret("5a17", "wrong"));
  const spake2::Context context{"viewer", "host", "aad"};
  struct Row {
    const char* what;
    spake2::Scalar b_w;
    spake2::Context b_context;
    bool agree;
    bool same_key;  // the additional data goes into the confirmations alone
  };
  const Row rows[] = {
      {"the same password", w, context, true, true},
      {"another password", other, context, false, false},
      {"another identity", w, {"viewer", "stranger", "aad"}, false, false},
      {"other additional data", w, {"viewer", "host", "other"}, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto a = Party::start(Role::A, w);
    auto b = Party::start(Role::B, r.b_w);
    ASSERT_TRUE(a && b);
    auto on_a = a->finish(b->share(), context);
    auto on_b = b->finish(a->share(), r.b_context);
    ASSERT_TRUE(on_a && on_b);
    EXPECT_EQ(on_a->confirm_b == on_b->confirm_b, r.agree);
    EXPECT_EQ(on_a->confirm_a == on_b->confirm_a, r.agree);
    EXPECT_EQ(on_a->ke == on_b->ke, r.same_key);
  }
  // Each run's share is fresh.
  auto first = Party::start(Role::A, w);
  auto second = Party::start(Role::A, w);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->share(), second->share());
}

TEST(Spake2, RefusesAShareThatIsNoPointOrCancelsTheMask) {
  const auto rfc = read_json(LW_SPAKE2_VECTORS);
  ASSERT_TRUE(rfc.is_object());
  const auto& v = rfc["vectors"][0];
  const auto w = fixed<32>(v["w"]);
  // Each side refuses the other's bad shares: A (the window) gets pB, B (the
  // host's end) gets pA.
  for (const Role role : {Role::A, Role::B}) {
    SCOPED_TRACE(role == Role::A ? "A" : "B");
    auto party = role == Role::A ? Party::start_with(Role::A, w, fixed<32>(v["x"]))
                                 : Party::start_with(Role::B, w, fixed<32>(v["y"]));
    ASSERT_TRUE(party);
    const auto valid = raw(role == Role::A ? v["pB"] : v["pA"]);
    auto changed = [&](std::size_t at, std::uint8_t value) {
      auto s = valid;
      s[at] = value;
      return s;
    };
    auto compressed = std::vector<std::uint8_t>(valid.begin(), valid.begin() + 33);
    compressed[0] = (valid[64] & 1) ? 0x03 : 0x02;
    auto off_curve = valid;
    off_curve[64] ^= 1;
    auto longer = valid;
    longer.push_back(0);
    // The other side's mask alone (w·N to A, w·M to B): the identity once it
    // is taken off, which would leave a key that does not depend on the
    // password at all.
    const auto cancelling = test::spake2_mask(w, role == Role::A ? test::kSpake2N : test::kSpake2M);
    ASSERT_FALSE(cancelling.empty());
    struct Row {
      const char* what;
      std::vector<std::uint8_t> share;
    };
    const Row rows[] = {
        {"the mask alone", cancelling},
        {"empty", {}},
        {"the identity's one byte", {0x00}},
        {"without its prefix", std::vector<std::uint8_t>(valid.begin() + 1, valid.end())},
        {"a byte too many", longer},
        {"compressed", compressed},
        {"hybrid 0x06", changed(0, 0x06)},
        {"hybrid 0x07", changed(0, 0x07)},
        {"off the curve", off_curve},
        {"x beyond the field", [&] {
           auto s = raw("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
           s.insert(s.end(), valid.begin() + 33, valid.end());
           return s;
         }()},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      auto outcome = party->finish(r.share, {"server", "client", ""});
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "the other share is not a point");
    }
    EXPECT_TRUE(party->finish(valid, {"server", "client", ""}));
  }
}

TEST(DirectSignIn, MatchesTheKnownCaseThePageChecks) {
  const auto known = read_json(LW_DIRECT_SIGN_IN_CASE);
  ASSERT_TRUE(known.is_object()) << LW_DIRECT_SIGN_IN_CASE;
  const std::string secret = password_secret(known["salt"].get<std::string>(), known["password"].get<std::string>());
  EXPECT_EQ(secret, known["secret"]);
  const auto w = direct_password_scalar(secret);
  EXPECT_EQ(hex_lower(w), known["w"]);
  const auto context = direct_sign_in_context(known["viewer_fingerprint"].get<std::string>(),
                                              known["host_fingerprint"].get<std::string>(),
                                              known["nonce"].get<std::string>());
  auto a = Party::start_with(Role::A, w, fixed<32>(known["x"]));
  auto b = Party::start_with(Role::B, w, fixed<32>(known["y"]));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hex_lower(a->share()), known["pA"]);
  EXPECT_EQ(hex_lower(b->share()), known["pB"]);
  auto outcome = b->finish(a->share(), context.view());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(hex_lower(outcome->confirm_a), known["cA"]);
  EXPECT_EQ(hex_lower(outcome->confirm_b), known["cB"]);
  EXPECT_EQ(hex_lower(outcome->ke), known["ke"]);
  const std::string second = second_factor_proof(secret, known["nonce"].get<std::string>(), "123456");
  EXPECT_EQ(bound_second_factor_proof(outcome->ke, second), known["bound_second_factor_proof"]);
}

}  // namespace
}  // namespace lw::protocol
