#include "host/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "host/config.h"
#include "host/credentials.h"
#include "host/totp.h"
#include "host/two_factor.h"
#include "protocol/hashes.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "support/wait_for.h"

namespace lw::host {
namespace {

namespace hts = protocol::host_to_server;
namespace sth = protocol::server_to_host;
namespace vi = protocol::viewer_input;
using namespace std::chrono_literals;

constexpr const char* kSessionPassword = "abcd2345";
constexpr const char* kPermanentPassword = "correct horse battery";

// One HostSession with every channel's far end held by the test.
class Admission : public ::testing::Test {
 protected:
  Admission() {
    HostConfig config = fresh_host_config();
    config.name = "test-pc";
    config.permanent = make_credentials(kPermanentPassword).value();
    shared_config = std::make_shared<Locked<HostConfig>>(config);
    secrets = std::make_shared<Locked<HostSecrets>>();
    rebuild_secrets(true);

    auto [vtx, vrx] = lw::channel<screen::VideoCommand>();
    auto [itx, irx] = lw::channel<screen::InputCommand>();
    auto [stx, srx] = lw::channel<HostStatusEvent>();
    video = std::move(vrx);
    input = std::move(irx);
    status = std::move(srx);
    s.video = std::move(vtx);
    s.input = std::move(itx);
    s.status = std::move(stx);
    s.config = shared_config;
    auto [otx, orx] = lw::channel<screen::OutgoingItem>();
    s.outgoing = std::move(otx);
    outgoing = std::move(orx);
    save_to(dir.path() / "host.json");
    s.secrets = secrets;
    s.geometry = std::make_shared<screen::MonitorGeometry>();
    s.geometry->set_frame_size({1280, 720});
    s.active_sids = std::make_shared<screen::ActiveSids>();
    s.clock = &clock;
    s.lock_workstation = [this] { ++locks; };
  }

  // Saves go to `path` from now on; `saves` tells the result of each write.
  void save_to(std::filesystem::path path) {
    config_path = path;
    s.config_saver.reset();
    auto [tx, rx] = lw::channel<Result<void>>();
    saves = std::move(rx);
    s.config_saver = std::make_shared<ConfigSaver>(
        shared_config, std::move(path), [tx = std::move(tx)](const std::filesystem::path& p, const HostConfig& c) {
          auto saved = save_host_config_to(p, c);
          tx.send(saved);
          return saved;
        });
  }
  // The result of the next write to the file.
  Result<void> next_save() {
    auto saved = saves.recv_for(test::kPatience);
    EXPECT_TRUE(saved) << "nothing saved";
    return saved ? *saved : fail("nothing saved");
  }

  void rebuild_secrets(bool ask_to_accept) {
    std::lock_guard lock(secrets->mu);
    secrets->value = build_host_secrets(shared_config->value, std::string(kSessionPassword));
    secrets->value.ask_to_accept = ask_to_accept;
  }

  Replies handle(protocol::ServerToHost m) { return handle_server_message(s, std::move(m)); }

  // Sends incoming and returns the challenge the host answered with.
  hts::Challenge challenge(std::uint32_t sid, std::string ip = "10.0.0.9") {
    while (status.try_recv()) {
    }
    auto replies = handle(sth::Incoming{sid, ip});
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(next_status(), HostStatusEvent(status::Incoming{sid, ip}));
    return std::get<hts::Challenge>(replies.at(0));
  }

  Replies answer(std::uint32_t sid, const hts::Challenge& c, std::string_view password,
                 std::optional<std::string> second_factor = std::nullopt) {
    std::string secret = protocol::password_secret(c.salt, password);
    std::optional<std::string> sf;
    if (second_factor) sf = protocol::second_factor_proof(secret, c.nonce, *second_factor);
    return handle(sth::Auth{sid, protocol::viewer_proof(secret, c.nonce), sf});
  }

  std::optional<HostStatusEvent> next_status() { return status.try_recv(); }

  void expect_rejected(const Replies& replies, std::uint32_t sid, std::string_view reason) {
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], protocol::HostToServer(hts::Reject{sid, std::string(reason)}));
  }

  void admit(std::uint32_t sid) {
    auto c = challenge(sid);
    auto replies = answer(sid, c, kPermanentPassword);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<hts::Accept>(replies[0]));
    next_status();
    video.try_recv();
  }

  lw::test::TempDir dir;
  std::filesystem::path config_path;
  screen::OutgoingReceiver outgoing;
  lw::Receiver<Result<void>> saves;
  lw::ManualClock clock;
  SharedConfig shared_config;
  SharedSecrets secrets;
  HostSession s;
  screen::VideoCommandReceiver video;
  screen::InputCommandReceiver input;
  StatusReceiver status;
  int locks = 0;
};

TEST_F(Admission, OneTimePasswordWaitsForApprovalThenAdmits) {
  auto c = challenge(7);
  EXPECT_EQ(c.sid, 7u);
  EXPECT_EQ(c.salt, shared_config->value.permanent->salt);
  EXPECT_EQ(c.nonce.size(), 32u);
  EXPECT_FALSE(c.two_factor);
  EXPECT_NE(challenge(8).nonce, c.nonce);

  EXPECT_TRUE(answer(7, c, kSessionPassword).empty());
  EXPECT_EQ(next_status(), HostStatusEvent(status::ApprovalRequest{7, "10.0.0.9"}));
  EXPECT_FALSE(s.active_sids->contains(7));

  auto replies = answer_approval(s, 7, true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], protocol::HostToServer(hts::Accept{7, 1280, 720, "test-pc", os_text()}));
  EXPECT_EQ(next_status(), HostStatusEvent(status::SessionStarted{7, "10.0.0.9"}));
  EXPECT_EQ(video.try_recv(), screen::VideoCommand(screen::video_command::AddViewer{7}));
  EXPECT_TRUE(s.active_sids->contains(7));

  // The prompt is answered: a second answer changes nothing.
  EXPECT_TRUE(answer_approval(s, 7, true).empty());
  EXPECT_FALSE(next_status());
}

TEST_F(Admission, DeclineRefusesWithoutEvent) {
  auto c = challenge(3);
  EXPECT_TRUE(answer(3, c, kSessionPassword).empty());
  next_status();
  expect_rejected(answer_approval(s, 3, false), 3, kRejectDeclined);
  EXPECT_FALSE(next_status());
  EXPECT_FALSE(s.active_sids->contains(3));
}

TEST_F(Admission, AdmitsAtOnceWithPermanentPasswordOrApprovalOff) {
  auto c = challenge(1);
  auto replies = answer(1, c, kPermanentPassword);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hts::Accept>(replies[0]));

  rebuild_secrets(false);
  c = challenge(2);
  replies = answer(2, c, kSessionPassword);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hts::Accept>(replies[0]));
}

TEST_F(Admission, AnswerWithoutChallengeIsIgnored) {
  EXPECT_TRUE(handle(sth::Auth{5, std::string(64, '0'), std::nullopt}).empty());
  auto c = challenge(5);
  answer(5, c, kPermanentPassword);
  next_status();
  // Answered already: a replay of the same answer gets nothing and counts nothing.
  EXPECT_TRUE(answer(5, c, kPermanentPassword).empty());
  EXPECT_FALSE(next_status());
  EXPECT_EQ(s.failures->recent(clock.now()), 0u);
}

TEST_F(Admission, FailureLimitRefusesUntilTheWindowPasses) {
  auto held = challenge(100);  // handed out before the failures
  for (std::uint32_t sid = 1; sid <= 8; ++sid) {
    auto c = challenge(sid);
    expect_rejected(answer(sid, c, "wrong password"), sid, kRejectWrongPassword);
    EXPECT_EQ(next_status(), HostStatusEvent(status::AuthFailed{sid, "10.0.0.9"}));
    clock.advance(1s);
  }
  expect_rejected(handle(sth::Incoming{9, "10.0.0.9"}), 9, kRejectTooMany);
  // The right password is refused while the limit holds, unjudged: a refusal,
  // not one more wrong password.
  while (next_status()) {
  }
  expect_rejected(answer(100, held, kPermanentPassword), 100, kRejectTooMany);
  EXPECT_FALSE(next_status());
  EXPECT_EQ(s.failures->recent(clock.now()), 8u);

  // The first failure is now exactly 300 s old and no longer counts, nor the next two.
  clock.advance(300s - 8s + 2s);
  auto c = challenge(10);
  auto replies = answer(10, c, kPermanentPassword);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hts::Accept>(replies[0]));
}

// The host's end of a direct channel counts an exchange before it answers it
// (under the challenge's nonce) and takes it back once the window's
// confirmation checks out. However the challenge then ends, the exchange is
// one wrong password or none, and the server hears a verdict for each wrong
// one, so that it audits it though the viewer may be gone.
TEST_F(Admission, AnExchangeCountedAheadIsOneWrongPasswordOrNoneHoweverItEnds) {
  struct Row {
    const char* what;
    bool confirmed;
    std::function<Replies(std::uint32_t sid, const hts::Challenge&)> then;
    std::size_t failures;
    std::optional<std::string> verdict;  // the reject the server hears
  };
  const Row rows[] = {
      {"its failing auth came", false,
       [&](std::uint32_t sid, const hts::Challenge&) { return handle(sth::Auth{sid, "", std::nullopt}); }, 1,
       std::string(kRejectWrongPassword)},
      {"its viewer left", false, [&](std::uint32_t sid, const hts::Challenge&) { return handle(sth::ViewerLeft{sid}); },
       1, std::string(kRejectWrongPassword)},
      // Its verdict is owed to the next connection.
      {"the server connection was lost", false,
       [&](std::uint32_t, const hts::Challenge&) {
         reset_viewer_sessions(s);
         EXPECT_TRUE(handle(sth::Registered{"123456789"}).empty());
         Replies owed;
         for (auto& v : s.verdicts.owed_to_send(0)) owed.push_back(hts::Reject{v.sid, std::move(v.reason)});
         return owed;
       },
       1, std::string(kRejectWrongPassword)},
      {"confirmed, its proof came", true,
       [&](std::uint32_t sid, const hts::Challenge& c) { return answer(sid, c, kPermanentPassword); }, 0, std::nullopt},
      {"confirmed, its viewer left", true,
       [&](std::uint32_t sid, const hts::Challenge&) { return handle(sth::ViewerLeft{sid}); }, 0, std::nullopt},
      {"confirmed, then a proof that fails", true,
       [&](std::uint32_t sid, const hts::Challenge& c) { return answer(sid, c, "wrong password"); }, 1,
       std::string(kRejectWrongPassword)},
  };
  std::uint32_t sid = 20;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    s.failures = std::make_shared<FailureCount>();
    s.verdicts = VerdictLedger{};  // none held from the rows before
    auto c = challenge(++sid);
    ASSERT_TRUE(s.failures->count_ahead(c.nonce, clock.now()));
    EXPECT_EQ(s.failures->recent(clock.now()), 1u);
    if (r.confirmed) s.failures->take_back(c.nonce);
    auto replies = r.then(sid, c);
    EXPECT_EQ(s.failures->recent(clock.now()), r.failures);
    const bool failed = r.verdict.has_value();
    if (failed) expect_rejected(replies, sid, *r.verdict);
    EXPECT_EQ(next_status() == HostStatusEvent(status::AuthFailed{sid, "10.0.0.9"}), failed);
    // Settled: nothing later counts it again or takes it back.
    EXPECT_TRUE(handle(sth::ViewerLeft{sid}).empty());
    EXPECT_EQ(s.failures->settle(c.nonce), FailureCount::Ahead::None);
    EXPECT_EQ(s.failures->recent(clock.now()), r.failures);
  }
}

// Exchanges are counted before they are answered, so at the limit none is; one
// confirmed within it is let in though others filled the count meanwhile.
TEST_F(Admission, ExchangesAtTheLimitAreNotCountedAndAConfirmedOneStillGetsIn) {
  for (std::uint32_t sid = 1; sid <= 7; ++sid) {
    auto c = challenge(sid);
    expect_rejected(answer(sid, c, "wrong password"), sid, kRejectWrongPassword);
  }
  std::vector<hts::Challenge> at_once;
  for (std::uint32_t sid = 11; sid <= 18; ++sid) at_once.push_back(challenge(sid));
  int counted = 0;
  for (const auto& c : at_once) counted += s.failures->count_ahead(c.nonce, clock.now()) ? 1 : 0;
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(s.failures->recent(clock.now()), kFailureLimit);

  // The one counted is confirmed; another takes its room at once.
  s.failures->take_back(at_once[0].nonce);
  ASSERT_TRUE(s.failures->count_ahead(at_once[1].nonce, clock.now()));
  auto replies = answer(11, at_once[0], kPermanentPassword);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hts::Accept>(replies[0]));
  EXPECT_EQ(s.failures->recent(clock.now()), kFailureLimit);

  // Those refused at the limit are refusals the server audits, nothing counted.
  while (next_status()) {
  }
  for (std::uint32_t sid = 13; sid <= 18; ++sid) expect_rejected(handle(sth::ViewerLeft{sid}), sid, kRejectTooMany);
  EXPECT_FALSE(next_status());
  EXPECT_EQ(s.failures->recent(clock.now()), kFailureLimit);
  clock.advance(kFailureWindow);
  EXPECT_EQ(s.failures->recent(clock.now()), 0u);
}

// A server sends as many incoming as it likes, with any address in them and
// no auth after: the host keeps a bounded number of them, each address cut to
// an address's length, and tells the viewers pushed out why.
TEST_F(Admission, PendingSignInsAreBoundedWhateverTheServerSends) {
  struct Row {
    const char* what;
    std::uint32_t count;
    std::size_t ip_bytes;
  };
  // A quarter as many in the sanitizer build, which answers each several times slower.
  constexpr std::uint32_t kMany = test::kAddressSanitizer ? 50'000 : 200'000;
  const Row rows[] = {{"a flood from as many IPv6 addresses", kMany, 0}, {"60 with a 1 MB address", 60, 1u << 20}};
  std::uint32_t sid = 1000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::size_t busy = 0, other = 0;
    for (std::uint32_t i = 0; i < r.count; ++i, ++sid) {
      char v6[48];
      std::snprintf(v6, sizeof v6, "2001:db8:85a3:1234:5678:8a2e:%x:%x", sid >> 16, sid & 0xffff);
      const std::string ip = r.ip_bytes ? std::string(r.ip_bytes, '7') : std::string(v6);
      for (const auto& reply : handle(sth::Incoming{sid, ip})) {
        const auto* refusal = std::get_if<hts::Reject>(&reply);
        (refusal && refusal->reason == kRejectBusy ? busy : other) += 1;
      }
      while (auto e = next_status()) {
        const auto* incoming = std::get_if<status::Incoming>(&*e);
        ASSERT_TRUE(incoming);
        ASSERT_LE(incoming->ip.size(), kAddressMaxBytes);
      }
    }
    std::size_t held = 0;
    for (const auto& [pending_sid, c] : s.pending_challenges) held += c.ip.size() + c.nonce.size();
    EXPECT_LE(s.pending_challenges.size(), kPendingChallengesKept);
    EXPECT_LE(held, kPendingChallengesKept * (kAddressMaxBytes + 2 * kNonceBytes));
    EXPECT_EQ(other, r.count) << "each gets its challenge";
    EXPECT_GE(busy + kPendingChallengesKept, r.count) << "each pushed out hears why";
  }
}

// What has proved nothing makes room first, and one address's flood pushes
// out its own sign-ins: another viewer's stays and gets in. An exchange
// counted ahead under a challenge pushed out is the wrong password it was.
// A sign-in the server never answered goes after its time.
TEST_F(Admission, AFloodPushesOutItsOwnSignInsAndOldOnesExpire) {
  auto genuine = challenge(1, "192.0.2.7");
  auto counted = challenge(2, "198.51.100.1");
  ASSERT_TRUE(s.failures->count_ahead(counted.nonce, clock.now()));
  clock.advance(1s);
  Replies flood;
  for (std::uint32_t sid = 100; sid < 300; ++sid) {
    for (auto& reply : handle(sth::Incoming{sid, "198.51.100.1"})) flood.push_back(std::move(reply));
  }
  const auto first_refusal = std::find_if(flood.begin(), flood.end(), [](const protocol::HostToServer& m) {
    return std::holds_alternative<hts::Reject>(m);
  });
  ASSERT_NE(first_refusal, flood.end()) << "nobody was pushed out";
  EXPECT_EQ(*first_refusal, protocol::HostToServer(hts::Reject{2, std::string(kRejectWrongPassword)}));
  EXPECT_EQ(s.failures->recent(clock.now()), 1u);
  const auto refused = std::count_if(flood.begin(), flood.end(), [](const protocol::HostToServer& m) {
    const auto* refusal = std::get_if<hts::Reject>(&m);
    return refusal && refusal->reason == kRejectBusy;
  });
  EXPECT_EQ(refused, 200 + 2 - static_cast<long>(kPendingChallengesKept) - 1);
  auto replies = answer(1, genuine, kPermanentPassword);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hts::Accept>(replies[0]));

  clock.advance(kChallengeTimeout);
  EXPECT_EQ(handle(sth::Incoming{400, "203.0.113.5"}).size(), 1u) << "those that expired owe no verdict";
  EXPECT_EQ(s.pending_challenges.size(), 1u);
}

// A guess is held against the limit and counted in one step, whichever way it
// comes. With seven wrong passwords standing, a relayed proof and an exchange
// over a direct channel (its host's end counts it as it arrives) come at once:
// one of them has the last try, and the count never reaches nine. The relayed
// one is judged while the shell holds the secrets (as a change of password
// does), so that the exchange arrives while it is being judged.
TEST_F(Admission, ARelayedAndADirectGuessAtOnceHaveOneTryBetweenThem) {
  std::map<std::size_t, int> counts;  // failures after a round: rounds
  for (std::uint32_t round = 0; round < 50; ++round) {
    s.failures = std::make_shared<FailureCount>();
    for (std::size_t i = 0; i + 1 < kFailureLimit; ++i) s.failures->count(clock.now());
    const std::uint32_t relayed_sid = 1000 + 2 * round;
    const auto relayed = challenge(relayed_sid);
    const auto direct = challenge(relayed_sid + 1);
    const std::string secret = protocol::password_secret(relayed.salt, "wrong password");
    sth::Auth auth{relayed_sid, protocol::viewer_proof(secret, relayed.nonce), std::nullopt};
    Replies replies;
    std::atomic<int> judge_thread{0};
    std::unique_lock shell_holds(secrets->mu);
    std::thread judge([&] {
      judge_thread = test::this_thread_id();
      replies = handle(std::move(auth));
    });
    ASSERT_TRUE(test::wait_for([&] { return judge_thread != 0 && test::thread_sleeps(judge_thread); }));
    const bool direct_counted = s.failures->count_ahead(direct.nonce, clock.now());
    shell_holds.unlock();
    judge.join();
    ++counts[s.failures->recent(clock.now())];
    ASSERT_EQ(replies.size(), 1u);
    const auto& reject = std::get<hts::Reject>(replies[0]);
    // Had the exchange had the last try, the proof would be refused unjudged.
    EXPECT_EQ(reject.reason, direct_counted ? kRejectTooMany : kRejectWrongPassword) << round;
  }
  EXPECT_EQ(counts, (std::map<std::size_t, int>{{kFailureLimit, 50}}));
}

TEST_F(Admission, NoPasswordDisablesRemoteAccess) {
  {
    std::lock_guard lock(secrets->mu);
    secrets->value.accepted.clear();
  }
  expect_rejected(handle(sth::Incoming{4, "1.2.3.4"}), 4, kRejectNoPassword);
  EXPECT_FALSE(next_status());
}

class AdmissionSecondFactor : public Admission {
 protected:
  AdmissionSecondFactor() {
    std::lock_guard lock(shared_config->mu);
    shared_config->value.two_factor = new_two_factor_config();
    recovery = regenerate_recovery_codes(*shared_config->value.two_factor);
  }
  std::string code_now() {
    auto totp = build_totp(shared_config->value.two_factor->secret, "host").value();
    return totp.code_at_time(unix_time_secs(clock));
  }
  std::vector<std::string> recovery;
};

TEST_F(AdmissionSecondFactor, CodeIsAcceptedOnceAndTheStepIsSaved) {
  auto c = challenge(1);
  EXPECT_TRUE(c.two_factor);
  std::string code = code_now();
  ASSERT_TRUE(std::holds_alternative<hts::Accept>(answer(1, c, kPermanentPassword, code).at(0)));
  ASSERT_TRUE(next_save());
  auto on_disk = load_host_config_from(config_path);
  ASSERT_TRUE(on_disk.two_factor);
  EXPECT_EQ(on_disk.two_factor->last_used_step, unix_time_secs(clock) / 30);
  EXPECT_EQ(on_disk.two_factor, shared_config->value.two_factor);

  c = challenge(2);
  expect_rejected(answer(2, c, kPermanentPassword, code), 2, kRejectWrongPassword);
}

TEST_F(AdmissionSecondFactor, MissingOrWrongProofFails) {
  auto c = challenge(1);
  expect_rejected(answer(1, c, kPermanentPassword), 1, kRejectWrongPassword);
  c = challenge(2);
  expect_rejected(answer(2, c, kPermanentPassword, "000000"), 2, kRejectWrongPassword);
  EXPECT_EQ(s.failures->recent(clock.now()), 2u);
}

TEST_F(AdmissionSecondFactor, RecoveryCodeIsSingleUse) {
  std::string code = recovery[0];
  std::erase(code, '-');
  auto c = challenge(1);
  ASSERT_TRUE(std::holds_alternative<hts::Accept>(answer(1, c, kPermanentPassword, code).at(0)));
  EXPECT_EQ(shared_config->value.two_factor->recovery_hashes.size(), 9u);
  c = challenge(2);
  expect_rejected(answer(2, c, kPermanentPassword, code), 2, kRejectWrongPassword);
}

// The write runs off the session loop; a code counts as used from the moment
// it is accepted, while its write is pending and also when the write fails.
TEST_F(AdmissionSecondFactor, UsedCodeIsRefusedBeforeAndAfterAFailedSave) {
  std::ofstream(dir.path() / "file") << "x";
  save_to(dir.path() / "file" / "host.json");  // its folder is a file
  const std::string code = code_now();
  auto c = challenge(1);
  ASSERT_TRUE(std::holds_alternative<hts::Accept>(answer(1, c, kPermanentPassword, code).at(0)));
  c = challenge(2);
  expect_rejected(answer(2, c, kPermanentPassword, code), 2, kRejectWrongPassword);
  EXPECT_FALSE(next_save());
  c = challenge(3);
  expect_rejected(answer(3, c, kPermanentPassword, code), 3, kRejectWrongPassword);
  EXPECT_EQ(shared_config->value.two_factor->last_used_step, unix_time_secs(clock) / 30);
}

// A code is a guess too: an exchange whose password the window confirmed
// keeps its count until the host has judged its code, so at the limit no
// other exchange is answered meanwhile. A right code takes the count back, a
// wrong one leaves it as the wrong password it is; those refused meanwhile
// are refusals.
TEST_F(AdmissionSecondFactor, AConfirmedExchangeStaysCountedUntilItsCodeIsJudged) {
  for (std::uint32_t sid = 1; sid <= 7; ++sid) {
    auto c = challenge(sid);
    expect_rejected(answer(sid, c, kPermanentPassword), sid, kRejectWrongPassword);
  }
  std::uint32_t sid = 10;
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "the right code" : "a wrong code");
    auto c = challenge(++sid);
    const std::uint32_t other = sid + 50;
    auto refused = challenge(other);
    ASSERT_TRUE(s.failures->count_ahead(c.nonce, clock.now()));
    s.failures->await_code(c.nonce);
    s.failures->take_back(c.nonce);  // a stray take-back frees nothing while the code waits
    EXPECT_FALSE(s.failures->count_ahead(refused.nonce, clock.now())) << "no other exchange is answered meanwhile";
    auto replies = answer(sid, c, kPermanentPassword, right ? code_now() : "000000");
    if (right) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<hts::Accept>(replies[0]));
      EXPECT_EQ(s.failures->recent(clock.now()), 7u);
    } else {
      expect_rejected(replies, sid, kRejectWrongPassword);
      EXPECT_EQ(s.failures->recent(clock.now()), 8u);
    }
    expect_rejected(handle(sth::ViewerLeft{other}), other, kRejectTooMany);
  }
  EXPECT_EQ(s.failures->recent(clock.now()), 8u);
}

TEST_F(Admission, UnansweredApprovalExpiresAfter45Seconds) {
  auto c = challenge(6);
  answer(6, c, kSessionPassword);
  next_status();
  clock.advance(45s);
  EXPECT_TRUE(expire_pending_approvals(s).empty());
  clock.advance(1ms);
  expect_rejected(expire_pending_approvals(s), 6, kRejectNoAnswer);
  EXPECT_EQ(next_status(), HostStatusEvent(status::SessionEnded{6}));
  EXPECT_TRUE(answer_approval(s, 6, true).empty());
}

TEST_F(Admission, ViewerLeavingWhileAwaitingApprovalEndsThePrompt) {
  auto c = challenge(6);
  answer(6, c, kSessionPassword);
  next_status();
  EXPECT_TRUE(handle(sth::ViewerLeft{6}).empty());
  EXPECT_EQ(next_status(), HostStatusEvent(status::SessionEnded{6}));
  EXPECT_TRUE(answer_approval(s, 6, true).empty());
  EXPECT_FALSE(next_status());
}

TEST_F(Admission, InputBeyondTheQueueLimitIsDroppedAndRoomComesBackOnceApplied) {
  admit(4);
  const std::string mib(1u << 20, 'x');
  for (int i = 0; i < 12; ++i) handle(sth::FromViewer{4, vi::Clipboard{mib}});
  std::vector<screen::InputCommand> queued;
  while (auto c = input.try_recv()) queued.push_back(std::move(*c));
  EXPECT_EQ(queued.size(), kInputQueueLimit / (mib.size() + kInputCommandOverhead));
  // Applied input gives its room back.
  queued.clear();
  handle(sth::FromViewer{4, vi::Clipboard{mib}});
  EXPECT_TRUE(input.try_recv());
}

TEST_F(Admission, RoutesAdmittedViewersMessages) {
  admit(4);
  handle(sth::FromViewer{4, vi::Ack{17}});
  handle(sth::FromViewer{4, vi::Refresh{}});
  handle(sth::FromViewer{4, vi::SelectMonitor{1}});
  handle(sth::FromViewer{4, vi::MouseMove{10, 20}});
  handle(sth::FromViewer{5, vi::MouseMove{1, 1}});  // not admitted: dropped
  handle(sth::FromViewer{5, vi::GetHostOptions{}});

  EXPECT_EQ(video.try_recv(), screen::VideoCommand(screen::video_command::Ack{4, 17}));
  EXPECT_EQ(video.try_recv(), screen::VideoCommand(screen::video_command::Refresh{4}));
  EXPECT_EQ(video.try_recv(), screen::VideoCommand(screen::video_command::SelectMonitor{1}));
  EXPECT_FALSE(video.try_recv());
  EXPECT_EQ(input.try_recv(), screen::InputCommand(screen::input_command::Input{4, vi::MouseMove{10, 20}, {}}));
  EXPECT_FALSE(input.try_recv());

  auto replies = handle(sth::FromViewer{4, vi::GetHostOptions{}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], protocol::HostToServer(hts::ToViewer{
                            4, protocol::host_event::HostOptions{false, false, true, true, std::nullopt}}));
}

TEST_F(Admission, SetHostOptionsAnswersOnceSavedOrReportsTheError) {
  admit(4);
  const auto answer_to_viewer = [&] {
    auto item = outgoing.recv_for(test::kPatience);
    EXPECT_TRUE(item);
    if (!item) return protocol::host_event::HostOptions{};
    EXPECT_EQ(item->sid, 4u);
    return std::get<protocol::host_event::HostOptions>(item->event);
  };
  EXPECT_TRUE(handle(sth::FromViewer{4, vi::SetHostOptions{true, true}}).empty());
  EXPECT_EQ(answer_to_viewer(), (protocol::host_event::HostOptions{true, true, true, true, std::nullopt}));
  EXPECT_TRUE(load_host_config_from(config_path).lock_after_disconnect);

  std::ofstream(dir.path() / "file") << "x";
  save_to(dir.path() / "file" / "host.json");
  handle(sth::FromViewer{4, vi::SetHostOptions{false, true}});
  auto options = answer_to_viewer();
  // Applied for this run all the same.
  EXPECT_FALSE(options.blank_screen_on_connect);
  EXPECT_TRUE(options.lock_after_disconnect);
  ASSERT_TRUE(options.error);
  EXPECT_TRUE(options.error->starts_with("Could not save host security settings: ")) << *options.error;
  EXPECT_FALSE(shared_config->value.blank_screen_on_connect);
}

TEST_F(Admission, LastViewerLeavingLocksWhenAsked) {
  shared_config->value.lock_after_disconnect = true;
  admit(1);
  admit(2);
  handle(sth::ViewerLeft{1});
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(video.try_recv(), screen::VideoCommand(screen::video_command::RemoveViewer{1}));
  EXPECT_EQ(input.try_recv(), screen::InputCommand(screen::input_command::ViewerLeft{1}));
  EXPECT_EQ(next_status(), HostStatusEvent(status::SessionEnded{1}));
  handle(sth::ViewerLeft{2});
  EXPECT_EQ(locks, 1);
  handle(sth::ViewerLeft{2});  // no longer active: nothing more
  EXPECT_EQ(locks, 1);
}

TEST_F(Admission, LostConnectionEndsViewersAndPrompts) {
  admit(1);
  auto c = challenge(2);
  answer(2, c, kSessionPassword);
  next_status();
  auto c3 = challenge(3);

  reset_viewer_sessions(s);
  std::vector<HostStatusEvent> events;
  while (auto e = next_status()) events.push_back(*e);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_NE(std::find(events.begin(), events.end(), HostStatusEvent(status::SessionEnded{1})), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), HostStatusEvent(status::SessionEnded{2})), events.end());
  EXPECT_TRUE(s.active_sids->empty());
  // A stale prompt or challenge cannot admit anyone on the next connection.
  EXPECT_TRUE(answer_approval(s, 2, true).empty());
  EXPECT_TRUE(answer(3, c3, kPermanentPassword).empty());
}

TEST_F(Admission, RegisteredSavesANewIdOnly) {
  EXPECT_TRUE(handle(sth::Registered{"123456789"}).empty());
  EXPECT_EQ(next_status(), HostStatusEvent(status::Registered{"123456789", {}}));
  ASSERT_TRUE(next_save());
  EXPECT_EQ(load_host_config_from(config_path).id, "123456789");
  handle(sth::Registered{"123456789"});
  handle(sth::Registered{"987654321"});
  ASSERT_TRUE(next_save());  // one write: the unchanged id asked for none
  EXPECT_EQ(load_host_config_from(config_path).id, "987654321");

  // Kept for this run when it cannot be saved.
  std::ofstream(dir.path() / "file") << "x";
  save_to(dir.path() / "file" / "host.json");
  handle(sth::Registered{"555000111"});
  EXPECT_FALSE(next_save());
  EXPECT_EQ(shared_config->value.id, "555000111");

  handle(sth::Error{"Host key mismatch"});
  for (int registered = 0; registered < 3; ++registered) next_status();
  EXPECT_EQ(next_status(), HostStatusEvent(status::Error{"Host key mismatch"}));
}

}  // namespace
}  // namespace lw::host
