// The host agent end to end: the real rendezvous server on loopback, the real
// run task with its video and input threads on the test pattern, and a viewer
// scripted over the server's viewer endpoint.
#include "host/run_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "host/admission.h"
#include "host/host_harness.h"
#include "host/host_workers.h"
#include "host/totp.h"
#include "host/two_factor.h"
#include "protocol/frame.h"
#include "protocol/hashes.h"
#include "screen/screen_check.h"
#include "screen/test_pattern.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using lw::test::WsMessage;

constexpr const char* kSessionPassword = "abcd2345";
constexpr const char* kPermanentPassword = "correct horse battery";
constexpr auto kWait = 20s;  // a bound for things that should happen at once, never a measurement

// Records the pointer moves the input thread makes.
struct InputRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> moves;

  bool wait_for_move(int x, int y) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] {
      return std::find(moves.begin(), moves.end(), std::pair{x, y}) != moves.end();
    });
  }
};

class RecordingInjector final : public platform::InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InputRecord> record) : record_(std::move(record)) {}
  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    {
      std::lock_guard lock(record_->mu);
      record_->moves.emplace_back(x, y);
    }
    record_->cv.notify_all();
    return lw::ok();
  }
  Result<void> button(platform::PointerButton, bool) override { return lw::ok(); }
  Result<void> scroll_vertical(std::int32_t) override { return lw::ok(); }
  Result<void> scroll_horizontal(std::int32_t) override { return lw::ok(); }
  Result<void> key(std::uint32_t, bool) override { return lw::ok(); }
  Result<void> type_text(std::string_view) override { return lw::ok(); }

 private:
  std::shared_ptr<InputRecord> record_;
};

struct NoDisplayPower final : platform::DisplayPower {
  Result<void> power_down() override { return lw::ok(); }
  Result<void> power_up() override { return lw::ok(); }
};

struct NoLocker final : platform::SessionLocker {
  Result<void> lock() override { return lw::ok(); }
};

// How many threads of this process carry `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

class HostEndToEnd : public ::testing::Test {
 protected:
  void start_host(std::function<void(HostHarnessOptions&)> tweak = {}) {
    HostHarnessOptions o;
    o.config = fresh_host_config();
    o.config.server = "http://127.0.0.1:" + std::to_string(server->port());
    o.config.name = "e2e-pc";
    o.config.permanent = make_credentials(kPermanentPassword).value();
    o.config_path = config_dir.path() / "host.json";
    o.session_password = kSessionPassword;
    o.clock = &clock;
    o.timing.backoff_unit = 10ms;
    o.screen_source_maker = [] { return std::make_unique<screen::TestPattern>(); };
    auto record = input;
    auto start = screen_workers(WorkerBackends{
        [record] {
          screen::InputBackends b;
          b.injector = std::make_unique<RecordingInjector>(record);
          return b;
        },
        [] { return std::make_unique<NoDisplayPower>(); },
        [] { return std::make_shared<NoLocker>(); }});
    o.start_workers = [this, start](WorkerInputs in) {
      geometry = in.geometry;
      return start(std::move(in));
    };
    if (tweak) tweak(o);
    host = std::make_unique<HostHarness>(std::move(o));
    id = wait_status<status::Registered>().id;
  }

  void TearDown() override {
    if (host) {
      auto stopped = host->stop();
      EXPECT_TRUE(stopped) << stopped.error();
    }
  }

  // The next status event of type T (earlier events of other types are skipped).
  template <class T>
  T wait_status(std::function<bool(const T&)> pred = {}) {
    for (;;) {
      auto event = host->status().recv_for(kWait);
      if (!event) {
        ADD_FAILURE() << "no " << typeid(T).name() << " status event";
        return T{};
      }
      if (auto* e = std::get_if<T>(&*event); e && (!pred || pred(*e))) return *e;
    }
  }

  // The next text message of the viewer, as JSON; fails on time-out or close.
  static json next_text(lw::test::TestViewer& v) {
    for (;;) {
      WsMessage m = v.ws->recv(kWait);
      if (m.is_text()) return json::parse(m.data);
      if (!m.is_binary()) {
        ADD_FAILURE() << "viewer got no text message";
        return json::object();
      }
    }
  }

  // Connects a viewer and answers its challenge with `password`.
  lw::test::TestViewer viewer_auth(const std::string& password, std::optional<std::string> code = std::nullopt) {
    auto v = lw::test::TestViewer::connect(server->port(), id);
    json challenge = next_text(v);
    EXPECT_EQ(challenge.value("t", ""), "challenge") << challenge.dump();
    std::string secret = protocol::password_secret(challenge.value("salt", ""), password);
    std::string nonce = challenge.value("nonce", "");
    json auth{{"t", "auth"}, {"proof", protocol::viewer_proof(secret, nonce)}, {"second_factor_proof", nullptr}};
    if (code) auth["second_factor_proof"] = protocol::second_factor_proof(secret, nonce, *code);
    v.ws->send_text(auth.dump());
    return v;
  }

  static void expect_rejected(lw::test::TestViewer& v, std::string_view reason) {
    json m = next_text(v);
    EXPECT_EQ(m.value("t", ""), "rejected") << m.dump();
    EXPECT_EQ(m.value("reason", ""), reason);
  }

  // Reads until a screen frame arrives; notes whether the monitors event came first.
  static std::pair<std::string, bool> next_frame(lw::test::TestViewer& v) {
    bool monitors = false;
    for (;;) {
      WsMessage m = v.ws->recv(kWait);
      if (m.is_binary()) return {m.data, monitors};
      if (!m.is_text()) {
        ADD_FAILURE() << "no frame";
        return {};
      }
      json j = json::parse(m.data);
      if (j.value("t", "") == "host" && j["msg"].value("t", "") == "monitors") monitors = true;
    }
  }

  lw::test::TempDir config_dir;
  std::optional<lw::test::TestServer> server{std::in_place, lw::test::TestServer::defaults()};
  lw::ManualClock clock{static_cast<std::int64_t>(unix_time_secs())};
  std::shared_ptr<InputRecord> input = std::make_shared<InputRecord>();
  std::unique_ptr<HostHarness> host;
  screen::SharedMonitorGeometry geometry;  // the host's, set as its workers start
  std::string id;
};

// Mean difference per channel between a decoded tile and the test pattern's
// ramps, over the rows the moving square never crosses.
double pattern_error(const protocol::FrameTile& tile) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, tile.data.data(), static_cast<unsigned long>(tile.data.size()), &w, &h,
                                &subsamp, &colorspace), 0);
  EXPECT_EQ(w, tile.w);
  EXPECT_EQ(h, tile.h);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  EXPECT_EQ(tjDecompress2(tj, tile.data.data(), static_cast<unsigned long>(tile.data.size()), rgba.data(), w, 0, h,
                          TJPF_RGBA, 0), 0);
  tjDestroy(tj);
  double sum = 0;
  std::size_t n = 0;
  for (int y = 0; y < h; ++y) {
    int py = tile.y + y;
    if (py >= 300 && py < 400) continue;
    for (int x = 0; x < w; ++x) {
      int px = tile.x + x;
      const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      sum += std::abs(p[0] - 255 * px / 1280) + std::abs(p[1] - 255 * py / 720) + std::abs(p[2] - 160);
      n += 3;
    }
  }
  return n ? sum / n : 0;
}

TEST_F(HostEndToEnd, ApprovedViewerWatchesThePatternAndMovesThePointer) {
  start_host();
  // The accept names the screen's size once the video thread has read it,
  // which on a busy machine can come after a viewer's approval.
  ASSERT_TRUE(lw::test::wait_for([&] { return geometry->frame_size().width != 0; })) << "the screen was never read";
  auto v = viewer_auth(kSessionPassword);
  auto request = wait_status<status::ApprovalRequest>();
  EXPECT_EQ(request.ip, "127.0.0.1");
  host->commands().send(command::Respond{request.sid, true});

  json accepted = next_text(v);
  EXPECT_EQ(accepted.value("t", ""), "accepted") << accepted.dump();
  EXPECT_EQ(accepted.value("width", 0), 1280);
  EXPECT_EQ(accepted.value("height", 0), 720);
  EXPECT_EQ(accepted.value("name", ""), "e2e-pc");
  EXPECT_EQ(wait_status<status::SessionStarted>().sid, request.sid);

  auto [bytes, saw_monitors] = next_frame(v);
  EXPECT_TRUE(saw_monitors);
  std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
  auto frame = protocol::decode_binary_frame(buffer);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->fw, 1280);
  EXPECT_EQ(frame->fh, 720);
  std::size_t area = 0;
  for (const auto& tile : frame->tiles) {
    area += std::size_t{tile.w} * tile.h;
    EXPECT_LT(pattern_error(tile), 8.0) << "tile at " << tile.x << "," << tile.y;
  }
  EXPECT_EQ(area, 1280u * 720u);  // the first frame is complete

  // Acknowledged frames keep coming (the square moves).
  for (int i = 0; i < 3; ++i) {
    v.ws->send_text(json{{"t", "ack"}, {"seq", frame->seq}}.dump());
    auto [next, _] = next_frame(v);
    std::vector<std::uint8_t> next_buffer(next.begin(), next.end());
    auto next_decoded = protocol::decode_binary_frame(next_buffer);
    ASSERT_TRUE(next_decoded);
    EXPECT_GT(next_decoded->seq, frame->seq);
    frame->seq = next_decoded->seq;
  }

  v.ws->send_text(R"({"t":"mouse_move","x":100,"y":50})");
  EXPECT_TRUE(input->wait_for_move(100, 50));

  // Stopping the agent in the middle of the stream leaves none of its workers
  // running into whatever the process does next (its exit, above all).
  auto stopped = host->stop();
  EXPECT_TRUE(stopped) << stopped.error();
  host.reset();
  for (const char* name : {"ostrane-video", "ostrane-input", "ostrane-privacy"}) {
    EXPECT_EQ(threads_named(name), 0) << name;
  }
}

TEST_F(HostEndToEnd, DeclinedOrUnansweredApprovalIsRefused) {
  start_host([](HostHarnessOptions& o) { o.timing.session.keep_alive = 50ms; });
  auto declined = viewer_auth(kSessionPassword);
  auto request = wait_status<status::ApprovalRequest>();
  host->commands().send(command::Respond{request.sid, false});
  expect_rejected(declined, kRejectDeclined);

  auto ignored = viewer_auth(kSessionPassword);
  request = wait_status<status::ApprovalRequest>();
  clock.advance(46s);
  EXPECT_EQ(wait_status<status::SessionEnded>().sid, request.sid);
  expect_rejected(ignored, kRejectNoAnswer);
}

TEST_F(HostEndToEnd, PermanentPasswordAdmitsWithoutApproval) {
  start_host();
  auto v = viewer_auth(kPermanentPassword);
  EXPECT_EQ(next_text(v).value("t", ""), "accepted");
  wait_status<status::SessionStarted>();

  host->commands().send(command::DisconnectAll{});
  json closed = next_text(v);
  while (closed.value("t", "") == "host") closed = next_text(v);
  EXPECT_EQ(closed.value("t", ""), "closed") << closed.dump();
  EXPECT_EQ(closed.value("reason", ""), kHostEndedSession);
  wait_status<status::SessionEnded>();
}

// A host on a machine without a display: the viewer it admits is told why no
// frame will come, in the words the host's user gets at start.
TEST_F(HostEndToEnd, ViewerOfAHostWithoutAScreenIsToldWhy) {
  ::unsetenv("DISPLAY");
  ::unsetenv("OSTRANE_TEST_PATTERN");
  start_host([](HostHarnessOptions& o) { o.screen_source_maker = screen::screen_source_factory(); });
  auto v = viewer_auth(kPermanentPassword);
  EXPECT_EQ(next_text(v).value("t", ""), "accepted");
  const auto started = wait_status<status::SessionStarted>();

  json closed = next_text(v);
  EXPECT_EQ(closed.value("t", ""), "closed") << closed.dump();
  const auto line = screen::check_screen();
  ASSERT_FALSE(line);
  EXPECT_EQ(closed.value("reason", ""), screen::no_screen_close_reason(line.error()));
  for (const char* named : {"DISPLAY", "OSTRANE_TEST_PATTERN=1"})
    EXPECT_NE(line.error().find(named), std::string::npos) << line.error();
  EXPECT_EQ(wait_status<status::SessionEnded>().sid, started.sid);
}

TEST_F(HostEndToEnd, WrongPasswordsUpToTheLimitThenRefusal) {
  start_host();
  for (std::size_t i = 0; i < kFailureLimit; ++i) {
    auto v = viewer_auth("not the password");
    expect_rejected(v, kRejectWrongPassword);
  }
  auto v = lw::test::TestViewer::connect(server->port(), id);
  expect_rejected(v, kRejectTooMany);
}

TEST_F(HostEndToEnd, SecondFactorCodeWorksOnce) {
  TwoFactorConfig two_factor = new_two_factor_config();
  start_host([&](HostHarnessOptions& o) { o.config.two_factor = two_factor; });
  std::string code = build_totp(two_factor.secret, "host").value().code_at_time(unix_time_secs(clock));

  auto v = viewer_auth(kPermanentPassword, code);
  EXPECT_EQ(next_text(v).value("t", ""), "accepted");
  auto replay = viewer_auth(kPermanentPassword, code);
  expect_rejected(replay, kRejectWrongPassword);
  auto without = viewer_auth(kPermanentPassword);
  expect_rejected(without, kRejectWrongPassword);
}

TEST_F(HostEndToEnd, ReconnectsAfterAServerRestartAndKeepsItsId) {
  // Shared with the agent, which runs on until the fixture stops it.
  struct Waits {
    std::mutex mu;
    std::vector<int> secs;
  };
  auto recorded = std::make_shared<Waits>();
  start_host([recorded](HostHarnessOptions& o) {
    o.timing.on_backoff = [recorded](int secs) {
      std::lock_guard lock(recorded->mu);
      recorded->secs.push_back(secs);
    };
  });
  auto port = server->port();
  auto data_dir = server->data_dir();
  server->stop();
  wait_status<status::Disconnected>();
  // Down for a few attempts, then back on the same port and data.
  wait_status<status::Disconnected>([](const auto& d) { return d.reason.starts_with("cannot reach server: "); });
  wait_status<status::Disconnected>([](const auto& d) { return d.reason.starts_with("cannot reach server: "); });
  auto options = lw::test::TestServer::defaults();
  options.listen = "127.0.0.1:" + std::to_string(port);
  options.data_dir = data_dir;
  lw::test::TestServer second(options);
  EXPECT_EQ(wait_status<status::Registered>().id, id);
  std::lock_guard lock(recorded->mu);
  const auto& waits = recorded->secs;
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 3), (std::vector<int>{1, 2, 4}));
}

TEST(HostWithoutServer, BacksOffWhenUnreachableAndWaitsWhenUnset) {
  lw::test::TempDir dir;
  std::vector<int> waits;
  std::mutex mu;
  std::condition_variable cv;
  HostHarnessOptions o;
  o.config = fresh_host_config();
  o.config.server = "http://127.0.0.1:1";  // nothing listens on port 1
  o.config_path = dir.path() / "host.json";
  o.timing.backoff_unit = 1ms;
  o.timing.no_server_wait = 1h;  // only a command ends it
  o.timing.on_backoff = [&](int secs) {
    std::lock_guard lock(mu);
    waits.push_back(secs);
    cv.notify_all();
  };
  o.screen_source_maker = [] { return std::make_unique<screen::TestPattern>(); };
  o.start_workers = screen_workers(
      WorkerBackends{[] { return screen::InputBackends{}; }, [] { return std::make_unique<NoDisplayPower>(); },
                     [] { return std::make_shared<NoLocker>(); }});
  HostHarness host(std::move(o));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return waits.size() >= 7; }));
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 7), (std::vector<int>{1, 2, 4, 8, 15, 15, 15}));
  }
  auto event = host.status().recv_for(kWait);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, HostStatusEvent(status::Connecting{"ws://127.0.0.1:1/ws/host"}));
  event = host.status().recv_for(kWait);
  EXPECT_EQ(*event, HostStatusEvent(status::Disconnected{"cannot reach server: Connection refused"}));

  {
    std::lock_guard lock(host.config()->mu);
    host.config()->value.server = "  ";
  }
  auto no_server = [&] {
    for (;;) {
      auto e = host.status().recv_for(kWait);
      if (!e) return false;
      if (*e == HostStatusEvent(status::Disconnected{std::string(kNoServerReason)})) return true;
    }
  };
  EXPECT_TRUE(no_server());
  host.commands().send(command::Reconnect{});  // cuts the hour short
  EXPECT_TRUE(no_server());
  EXPECT_TRUE(host.stop());
}

// The server refuses the host's registration for the rest of a minute: its
// address has registered as many new hosts as the server takes, or its own id
// has registered as often. The host hears why, asks again after its growing
// back-off, and registers once the minute is over.
TEST(HostRefused, ShowsTheServersSentenceAndTriesAgainLater) {
  struct Case {
    const char* what;
    std::optional<std::string> id;  // the host's own, or none yet
    std::string sentence;
  };
  for (const auto& c : std::vector<Case>{
           {"new hosts from its address", std::nullopt, "Too many new hosts from this address; try again in a minute."},
           {"its id", "246802", "This ID registered too often; try again in a minute."},
       }) {
    SCOPED_TRACE(c.what);
    lw::ManualClock server_clock;
    auto options = lw::test::TestServer::defaults();
    options.clock = &server_clock;
    lw::test::TestServer server(options);
    HostHarnessOptions o;
    o.config = fresh_host_config();
    o.config.id = c.id;
    // The minute's share, used up at once (a new id is answered once it is saved).
    std::vector<std::unique_ptr<lw::test::WsClient>> used;
    for (int i = 0; i < (c.id ? 6 : 20); ++i) {
      used.push_back(std::move(*lw::test::WsClient::connect(server.port(), "/ws/host")));
      used.back()->send_text(lw::test::register_message(c.id.value_or(""), o.config.key));
    }
    for (auto& ws : used) ASSERT_EQ(lw::test::as_json(ws->recv()).value("t", ""), "registered");

    lw::test::TempDir dir;
    struct Waits {
      std::mutex mu;
      std::vector<int> secs;
    };
    auto waits = std::make_shared<Waits>();
    o.config.server = "http://127.0.0.1:" + std::to_string(server.port());
    o.config_path = dir.path() / "host.json";
    o.timing.backoff_unit = 1ms;
    o.timing.on_backoff = [waits](int secs) {
      std::lock_guard lock(waits->mu);
      waits->secs.push_back(secs);
    };
    o.screen_source_maker = [] { return std::make_unique<screen::TestPattern>(); };
    o.start_workers = screen_workers(
        WorkerBackends{[] { return screen::InputBackends{}; }, [] { return std::make_unique<NoDisplayPower>(); },
                       [] { return std::make_shared<NoLocker>(); }});
    HostHarness host(std::move(o));
    // The next status event that is not a connecting one.
    auto next = [&]() -> std::optional<HostStatusEvent> {
      for (;;) {
        auto event = host.status().recv_for(kWait);
        if (!event || !std::holds_alternative<status::Connecting>(*event)) return event;
      }
    };
    const HostStatusEvent refused = status::Disconnected{c.sentence};
    for (int i = 0; i < 3; ++i) {
      auto event = next();
      ASSERT_TRUE(event) << i;
      ASSERT_EQ(status_event_json(*event), status_event_json(refused)) << i;
    }
    {
      std::lock_guard lock(waits->mu);
      ASSERT_GE(waits->secs.size(), 2u);
      EXPECT_EQ(std::vector<int>(waits->secs.begin(), waits->secs.begin() + 2), (std::vector<int>{1, 2}));
    }

    server_clock.advance(60s);
    std::optional<HostStatusEvent> event;
    do {
      event = next();
    } while (event == refused);
    ASSERT_TRUE(event && std::holds_alternative<status::Registered>(*event)) << (event ? status_event_json(*event) : "");
    EXPECT_TRUE(host.stop());
  }
}

}  // namespace
}  // namespace lw::host
