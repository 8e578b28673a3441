// The host's end of a direct channel: where a channel may lead, and the
// window's sign-in, driven text by text as the bridge drives it, with the
// host's count of wrong passwords.
#include "p2p/channel_sign_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/codec.h"
#include "protocol/direct_sign_in.h"
#include "protocol/hashes.h"
#include "support/p2p/counted_sign_in.h"
#include "support/p2p/window_sign_in.h"
#include "support/spake2_mask.h"

namespace lw::p2p {
namespace {

using nlohmann::json;
using Clock = ChannelSignIn::Clock;

constexpr const char* kHostId = "123456789";
constexpr const char* kSalt = "5a17";
constexpr const char* kNonce = "0123456789abcdef";
const std::string kViewerFp = "sha-256 " + std::string(95, 'A');
const std::string kHostFp = "sha-256 " + std::string(95, 'B');
// As the host's end sees its connection: its own certificate is the local one.
const VerifiedCertificates kChannel{kHostFp, kViewerFp};

const std::string kPermanent = protocol::password_secret(kSalt, "permanent-pw");
const std::string kSession = protocol::password_secret(kSalt, "abcdefgh");
const std::string kCode = "123456";

std::string connect(std::string id = kHostId) { return json{{"t", "connect"}, {"id", id}}.dump(); }

// The host's passwords and second factor, its exchanges counted in `failures`.
HostSignIn host_of(std::vector<std::string> secrets,
                   std::shared_ptr<host::FailureCount> failures = std::make_shared<host::FailureCount>()) {
  HostSignIn host;
  host.password_secrets = [secrets](std::string_view salt) {
    return salt == kSalt ? secrets : std::vector<std::string>{};
  };
  host.second_factor_proofs = [](std::string_view secret, std::string_view nonce) {
    return std::vector<std::string>{protocol::second_factor_proof(secret, nonce, "999999"),
                                    protocol::second_factor_proof(secret, nonce, kCode)};
  };
  return test::counted_sign_in(std::move(host), std::move(failures));
}

// An end past its connect and challenge (of `nonce`).
ChannelSignIn challenged(std::vector<std::string> secrets = {kPermanent, kSession}, bool two_factor = false,
                         std::shared_ptr<host::FailureCount> failures = std::make_shared<host::FailureCount>(),
                         std::string nonce = kNonce) {
  ChannelSignIn end(kHostId, host_of(std::move(secrets), std::move(failures)));
  EXPECT_TRUE(end.from_viewer(connect(), kChannel, Clock::now()).to_server);
  end.from_server(json{{"t", "challenge"}, {"salt", kSalt}, {"nonce", nonce}, {"two_factor", two_factor}}.dump());
  return end;
}

std::size_t standing(host::FailureCount& failures) { return failures.recent(Clock::now()); }

json auth_of(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto decoded = protocol::decode_viewer_control(*text);
  if (!decoded || !std::holds_alternative<protocol::viewer_control::Auth>(*decoded)) return nullptr;
  const auto& auth = std::get<protocol::viewer_control::Auth>(*decoded);
  return json{{"proof", auth.proof}, {"second_factor_proof", auth.second_factor_proof ? json(*auth.second_factor_proof) : json()}};
}

const json kFailing = json{{"proof", ""}, {"second_factor_proof", nullptr}};

TEST(ChannelSignIn, LeadsOnlyToItsOwnHost) {
  struct Row {
    const char* what;
    std::string first;
    std::string refusal;  // empty: the connect goes on to the server, written afresh
  };
  const Row rows[] = {
      {"its own host", connect(), ""},
      {"its own host, spelled with spaces", connect("123 456 789"), ""},
      {"its own host, with members added", R"({"t":"connect","id":"123456789","proof":"aa","x":[1]})", ""},
      {"its own host, padded past any size", connect() + std::string(5000, ' '), "expected connect"},
      {"its own host, named twice", R"({"t":"connect","id":"123456789","id":"987654321"})", "expected connect"},
      {"another host of the same server", connect("987654321"), std::string(kOnlyThisHost)},
      {"a longer id that starts with its own", connect("1234567890"), std::string(kOnlyThisHost)},
      {"an id that is no text", R"({"t":"connect","id":123456789})", "expected connect"},
      {"an auth before any connect", R"({"t":"auth","proof":"aa"})", "expected connect"},
      {"bytes that are no message", "\x01\xff{", "expected connect"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ChannelSignIn end(kHostId, host_of({kPermanent}));
    auto step = end.from_viewer(r.first, kChannel, Clock::now());
    if (r.refusal.empty()) {
      EXPECT_EQ(step.to_server, R"({"t":"connect","id":"123456789"})");
      EXPECT_FALSE(step.to_viewer);
      EXPECT_FALSE(step.end);
      continue;
    }
    EXPECT_FALSE(step.to_server);
    EXPECT_TRUE(step.end);
    ASSERT_TRUE(step.to_viewer);
    EXPECT_EQ(json::parse(*step.to_viewer), (json{{"t", "error"}, {"message", r.refusal}}));
  }
}

TEST(ChannelSignIn, AWindowThatKnowsAPasswordSignsInWithThePlainProofs) {
  struct Row {
    const char* what;
    std::string password;
    std::string secret;
    bool two_factor;
    std::optional<std::string> code;
    json second_factor;  // what the host gets
  };
  const Row rows[] = {
      {"the permanent password", "permanent-pw", kPermanent, false, std::nullopt, nullptr},
      {"the session password", "abcdefgh", kSession, false, std::nullopt, nullptr},
      {"with a second factor", "abcdefgh", kSession, true, kCode, protocol::second_factor_proof(kSession, kNonce, kCode)},
      // Bound to this run, a wrong code stands for no proof the host takes: it goes on as
      // it came and fails there.
      {"with a wrong code", "abcdefgh", kSession, true, "000000", "(as sent)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto failures = std::make_shared<host::FailureCount>();
    auto end = challenged({kPermanent, kSession}, r.two_factor, failures);
    test::WindowSignIn window(kSalt, r.password, kNonce, kViewerFp, kHostFp);
    auto answered = end.from_viewer(window.share_text(), kChannel, Clock::now());
    EXPECT_FALSE(answered.to_server);
    ASSERT_TRUE(answered.to_viewer);
    EXPECT_TRUE(end.confirmation_due());
    EXPECT_EQ(standing(*failures), 1u) << "counted before it was answered";
    auto confirm = window.confirm_text(*answered.to_viewer, r.code);
    ASSERT_TRUE(confirm);
    auto done = end.from_viewer(*confirm, kChannel, Clock::now());
    auto auth = auth_of(done.to_server);
    ASSERT_FALSE(auth.is_null());
    EXPECT_EQ(auth["proof"], protocol::viewer_proof(r.secret, kNonce));
    if (r.second_factor == "(as sent)") {
      EXPECT_EQ(auth["second_factor_proof"], json::parse(*confirm)["second_factor_proof"]);
    } else {
      EXPECT_EQ(auth["second_factor_proof"], r.second_factor);
    }
    // Taken back once confirmed; a code still to be checked keeps the count
    // until the host has judged it.
    EXPECT_EQ(standing(*failures), r.two_factor ? 1u : 0u);
    EXPECT_EQ(failures->settle(kNonce), r.two_factor ? host::FailureCount::Ahead::AwaitingCode
                                                     : host::FailureCount::Ahead::TakenBack);
    EXPECT_FALSE(end.give_up()) << "an exchange counts once";
    // What the admitted window sends now goes on as it comes.
    EXPECT_EQ(end.from_viewer(R"({"t":"refresh"})", kChannel, Clock::now()).to_server, R"({"t":"refresh"})");
  }
}

TEST(ChannelSignIn, AnExchangeThatIsNotConfirmedCostsTheHostAWrongPasswordOnce) {
  const auto now = Clock::now();
  struct Row {
    const char* what;
    // What the window does after our answer; the step it led to, if any.
    std::function<std::optional<std::string>(ChannelSignIn&, const test::WindowSignIn&, const std::string& reply)> then;
  };
  auto confirm_with = [now](std::function<void(json&)> change) {
    return [now, change](ChannelSignIn& end, const test::WindowSignIn& window, const std::string& reply) {
      auto confirm = window.confirm_text(reply);
      EXPECT_TRUE(confirm);
      auto m = json::parse(confirm.value_or("{}"));
      change(m);
      return end.from_viewer(m.dump(), kChannel, now).to_server;
    };
  };
  const Row rows[] = {
      {"a wrong confirmation", confirm_with([](json& m) { m["confirm"] = std::string(64, '0'); })},
      {"its confirmation put on the answer for no password", confirm_with([](json& m) { m["index"] = 1; })},
      {"an index beyond the answers", confirm_with([](json& m) { m["index"] = 2; })},
      {"an index of the wrong kind", confirm_with([](json& m) { m["index"] = "0"; })},
      {"a plain auth instead",
       [now](ChannelSignIn& end, const test::WindowSignIn&, const std::string&) {
         const std::string plain = protocol::viewer_proof(kPermanent, kNonce);
         return end.from_viewer(json{{"t", "auth"}, {"proof", plain}, {"second_factor_proof", nullptr}}.dump(),
                                kChannel, now)
             .to_server;
       }},
      {"the window went (it could check no answer)",
       [](ChannelSignIn& end, const test::WindowSignIn&, const std::string&) { return end.give_up(); }},
      {"the wait ran out",
       [now](ChannelSignIn& end, const test::WindowSignIn&, const std::string&) {
         EXPECT_EQ(end.confirmation_due(), now + kConfirmationWait);
         return end.give_up();
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto failures = std::make_shared<host::FailureCount>();
    auto end = challenged({kPermanent}, false, failures);
    test::WindowSignIn window(kSalt, "permanent-pw", kNonce, kViewerFp, kHostFp);
    auto answered = end.from_viewer(window.share_text(), kChannel, now);
    ASSERT_TRUE(answered.to_viewer);
    EXPECT_EQ(auth_of(r.then(end, window, *answered.to_viewer)), kFailing);
    EXPECT_FALSE(end.give_up());
    EXPECT_FALSE(end.confirmation_due());
    EXPECT_EQ(standing(*failures), 1u);
    EXPECT_EQ(failures->settle(kNonce), host::FailureCount::Ahead::Standing);
  }
}

TEST(ChannelSignIn, AStrangerLearnsNothingFromAnswersWithoutThePassword) {
  struct Row {
    const char* what;
    test::WindowSignIn window;
  };
  const Row rows[] = {
      {"a wrong password", {kSalt, "guess", kNonce, kViewerFp, kHostFp}},
      // A proof relayed from another channel: the window's side saw other certificates.
      {"the right password over another channel", {kSalt, "permanent-pw", kNonce, "sha-256 " + std::string(95, 'C'), kHostFp}},
      {"the right password and another challenge", {kSalt, "permanent-pw", "another-nonce", kViewerFp, kHostFp}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto fresh = challenged({kPermanent, kSession});
    auto answered = fresh.from_viewer(r.window.share_text(), kChannel, Clock::now());
    ASSERT_TRUE(answered.to_viewer);
    const auto reply = json::parse(*answered.to_viewer);
    EXPECT_EQ(reply["answers"].size(), protocol::kDirectSignInAnswers);
    EXPECT_FALSE(r.window.confirm_text(*answered.to_viewer)) << "no answer checks out";
    EXPECT_EQ(auth_of(fresh.give_up()), kFailing);
  }
  // However many passwords the host takes, as many answers, and a share that is
  // no point is a failed exchange at once.
  for (std::vector<std::string> secrets : {std::vector<std::string>{}, {kPermanent}, {kPermanent, kSession}}) {
    auto fresh = challenged(secrets);
    test::WindowSignIn window(kSalt, "x", kNonce, kViewerFp, kHostFp);
    auto answered = fresh.from_viewer(window.share_text(), kChannel, Clock::now());
    ASSERT_TRUE(answered.to_viewer);
    EXPECT_EQ(json::parse(*answered.to_viewer)["answers"].size(), protocol::kDirectSignInAnswers);
  }
}

// A share the end refuses gets no answer, but it was counted first: whether
// the end refuses a share can tell its sender something about its guess.
TEST(ChannelSignIn, RefusesAShareThatIsNoPointOrCancelsAPasswordsMaskAfterCountingIt) {
  const auto mask = [](const std::string& secret) {
    return protocol::hex_lower(test::spake2_mask(protocol::direct_password_scalar(secret), test::kSpake2M));
  };
  struct Row {
    const char* what;
    std::string share;
  };
  const Row rows[] = {
      {"w·M of the permanent password", mask(kPermanent)},
      {"w·M of the session password", mask(kSession)},
      {"no point", "04" + std::string(128, '0')},
      {"no hex", "zz"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto failures = std::make_shared<host::FailureCount>();
    auto end = challenged({kPermanent, kSession}, false, failures);
    auto step = end.from_viewer(json{{"t", "pake"}, {"share", r.share}}.dump(), kChannel, Clock::now());
    EXPECT_EQ(auth_of(step.to_server), kFailing);
    EXPECT_FALSE(step.to_viewer);
    EXPECT_EQ(standing(*failures), 1u);
    EXPECT_FALSE(end.give_up()) << "once";
  }
}

// While the host's wrong passwords stand at their limit no exchange is
// answered: of eight at once after seven failures, one is.
TEST(ChannelSignIn, AnswersNoExchangeWhileTheCountStandsAtItsLimit) {
  auto failures = std::make_shared<host::FailureCount>();
  for (int i = 0; i < 7; ++i) failures->count(Clock::now());
  std::vector<ChannelSignIn> ends;
  for (int i = 0; i < 8; ++i)
    ends.push_back(challenged({kPermanent, kSession}, false, failures, "nonce-" + std::to_string(i)));
  int answered = 0;
  int refused = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    test::WindowSignIn window(kSalt, "guess", "nonce-" + std::to_string(i), kViewerFp, kHostFp);
    auto step = ends[i].from_viewer(window.share_text(), kChannel, Clock::now());
    ASSERT_TRUE(step.to_viewer);
    const auto m = json::parse(*step.to_viewer);
    if (m.value("t", "") == "pake_reply") {
      ++answered;
      continue;
    }
    EXPECT_EQ(m, (json{{"t", "error"}, {"message", test::kTooManyWrongPasswords}}));
    EXPECT_TRUE(step.end);
    // An auth that matches nothing goes on, so that the host's refusal is audited.
    EXPECT_EQ(auth_of(step.to_server).value("proof", std::string("?")), "");
    EXPECT_FALSE(ends[i].give_up()) << "nothing counted, nothing to fail";
  }
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(standing(*failures), host::kFailureLimit);
  for (int i = 0; i < 8; ++i) refused += failures->settle("nonce-" + std::to_string(i)) == host::FailureCount::Ahead::Refused;
  EXPECT_EQ(refused, 7) << "the host hears each refusal as one";

  // An end that cannot count answers nothing either.
  HostSignIn uncounted = host_of({kPermanent});
  uncounted.count_exchange = nullptr;
  ChannelSignIn end(kHostId, uncounted);
  ASSERT_TRUE(end.from_viewer(connect(), kChannel, Clock::now()).to_server);
  end.from_server(json{{"t", "challenge"}, {"salt", kSalt}, {"nonce", kNonce}, {"two_factor", false}}.dump());
  auto step = end.from_viewer(test::WindowSignIn(kSalt, "permanent-pw", kNonce, kViewerFp, kHostFp).share_text(),
                              kChannel, Clock::now());
  ASSERT_TRUE(step.to_viewer);
  EXPECT_EQ(json::parse(*step.to_viewer), (json{{"t", "error"}, {"message", kNoExchangeCounted}}));
  EXPECT_TRUE(step.end);
}

// Over a direct channel only the exchange signs in: a proof of the password,
// plain or bound to the channel, however it is wrapped, and any text the
// protocol's reader does not read as a step of the exchange, is refused before
// anything is checked or counted; nothing of it goes on, and the channel ends.
TEST(ChannelSignIn, RefusesAProofOfThePasswordWithoutCheckingCountingOrPassingIt) {
  const std::string plain = protocol::viewer_proof(kSession, kNonce);
  const std::string auth = json{{"t", "auth"}, {"proof", plain}, {"second_factor_proof", nullptr}}.dump();
  const std::string open = auth.substr(0, auth.size() - 1);  // without its closing brace
  struct Row {
    const char* what;
    std::string text;
  };
  const Row rows[] = {
      {"a plain proof", auth},
      {"a proof bound to this channel, as windows of earlier releases send",
       json{{"t", "auth"}, {"proof", protocol::channel_bound_proof(plain, kViewerFp, kHostFp)}}.dump()},
      {"a wrong proof", json{{"t", "auth"}, {"proof", std::string(64, '0')}}.dump()},
      {"a plain proof padded past any size limit", auth + std::string(5000, ' ')},
      {"a plain proof with a member that is not UTF-8", open + ",\"x\":\"\xff\xfe\"}"},
      {"a plain proof with a lone surrogate", open + R"(,"x":"\ud800"})"},
      {"a plain proof whose type is given twice", open + R"(,"t":"connect"})"},
      {"a plain proof whose type is given twice, the exchange's first", R"({"t":"pake",)" + auth.substr(1)},
      {"a plain proof with members added", open + R"(,"x":1})"},
      {"a plain proof with no type", R"({"proof":")" + plain + R"("})"},
      {"an admitted window's input", R"({"t":"refresh"})"},
      {"no JSON", "auth " + plain},
  };
  for (const bool was_challenged : {true, false}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (was_challenged ? "" : ", before the challenge came"));
      auto failures = std::make_shared<host::FailureCount>();
      auto end = was_challenged ? challenged({kPermanent, kSession}, false, failures)
                                : ChannelSignIn(kHostId, host_of({kPermanent, kSession}, failures));
      if (!was_challenged) {
        ASSERT_TRUE(end.from_viewer(connect(), kChannel, Clock::now()).to_server);
      }
      auto step = end.from_viewer(r.text, kChannel, Clock::now());
      EXPECT_FALSE(step.to_server) << "passed on";
      EXPECT_EQ(json::parse(step.to_viewer.value_or("null")),
                (json{{"t", "error"}, {"message", kUpdateToConnectDirectly}}));
      EXPECT_TRUE(step.end);
      EXPECT_FALSE(end.give_up());
      // A share sent beside it is not answered: the channel is over.
      test::WindowSignIn window(kSalt, "abcdefgh", kNonce, kViewerFp, kHostFp);
      const auto after = end.from_viewer(window.share_text(), kChannel, Clock::now());
      EXPECT_FALSE(after.to_server);
      EXPECT_FALSE(after.to_viewer);
      EXPECT_EQ(standing(*failures), 0u);
    }
  }
}

// Beside an exchange that stands (answered, counted, not confirmed), a proof
// of the password is no second guess: the exchange fails once, with the auth
// that matches nothing, and nothing the stranger sends after it goes on.
TEST(ChannelSignIn, AProofBesideAStandingExchangeIsNoSecondGuess) {
  const std::string plain = protocol::viewer_proof(kPermanent, kNonce);
  const std::string padded =
      json{{"t", "auth"}, {"proof", plain}, {"second_factor_proof", nullptr}}.dump() + std::string(5000, ' ');
  auto failures = std::make_shared<host::FailureCount>();
  auto end = challenged({kPermanent}, false, failures);
  test::WindowSignIn window(kSalt, "a guess", kNonce, kViewerFp, kHostFp);
  ASSERT_TRUE(end.from_viewer(window.share_text(), kChannel, Clock::now()).to_viewer);
  EXPECT_EQ(auth_of(end.from_viewer(padded, kChannel, Clock::now()).to_server), kFailing);
  for (const std::string& text : {padded, std::string(R"({"t":"auth","proof":")") + plain + "\"}"}) {
    const auto after = end.from_viewer(text, kChannel, Clock::now());
    EXPECT_FALSE(after.to_server) << "passed on";
  }
  EXPECT_EQ(standing(*failures), 1u);
}

// A host that lets its window in without a password: what the window sends
// after its admission is its own, and goes on.
TEST(ChannelSignIn, AWindowLetInWithoutAnExchangeSendsItsOwnTexts) {
  ChannelSignIn end(kHostId, host_of({kPermanent}));
  ASSERT_TRUE(end.from_viewer(connect(), kChannel, Clock::now()).to_server);
  end.from_server(protocol::encode(protocol::ServerToViewer{protocol::server_to_viewer::Accepted{800, 600, "pc", "x"}}));
  EXPECT_EQ(end.from_viewer(R"({"t":"refresh"})", kChannel, Clock::now()).to_server, R"({"t":"refresh"})");
}

}  // namespace
}  // namespace lw::p2p
