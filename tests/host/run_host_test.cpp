// The host agent end to end: the real rendezvous server on loopback, the real
// run task with its video and input threads on the test pattern, and a viewer
// scripted over the server's viewer endpoint.
#include "host/run_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <poll.h>
#include <sys/socket.h>

#include "host/admission.h"
#include "host/host_harness.h"
#include "host/host_workers.h"
#include "host/totp.h"
#include "host/two_factor.h"
#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/hashes.h"
#include "protocol/refusals.h"
#include "screen/screen_check.h"
#include "screen/test_pattern.h"
#include "support/sanitizers.h"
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
// A bound for things that should happen at once, never a measurement; the
// sanitizer build beside the suite takes its slower pace.
constexpr auto kWait = 20s * lw::test::kSlowdown;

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

// The reconnection waits the agent took. The agent holds it through the
// recorder, as it may run on after the test's body, until its fixture stops it.
struct Waits {
  std::mutex mu;
  std::vector<ReconnectWait> list;

  std::vector<ReconnectWait> taken() {
    std::lock_guard lock(mu);
    return list;
  }
};

std::function<void(const ReconnectWait&)> recorder(std::shared_ptr<Waits> waits) {
  return [waits](const ReconnectWait& w) {
    std::lock_guard lock(waits->mu);
    waits->list.push_back(w);
  };
}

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
  auto recorded = std::make_shared<Waits>();
  start_host([recorded](HostHarnessOptions& o) { o.timing.on_wait = recorder(recorded); });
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
  const auto waits = recorded->taken();
  ASSERT_GE(waits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(waits[i].step, 1 << i);
    // Half the step (a second at least), plus a random share of as much again.
    const auto floor = std::max(1, waits[i].step / 2) * 10ms;
    EXPECT_GE(waits[i].wait, floor) << i;
    EXPECT_LT(waits[i].wait, 2 * floor) << i;
  }
}

TEST(HostWithoutServer, BacksOffWhenUnreachableAndWaitsWhenUnset) {
  lw::test::TempDir dir;
  auto waits = std::make_shared<Waits>();
  HostHarnessOptions o;
  o.config = fresh_host_config();
  o.config.server = "http://127.0.0.1:1";  // nothing listens on port 1
  o.config_path = dir.path() / "host.json";
  o.timing.backoff_unit = 1ms;
  o.timing.no_server_wait = 1h;  // only a command ends it
  o.timing.on_wait = recorder(waits);
  // Each wait is the drawn share of its step: here a half, then none, then nearly all.
  o.timing.draw_share = [shares = std::vector<double>{0.5, 0.0, 0.999}, next = std::size_t{0}]() mutable {
    return shares[next++ % shares.size()];
  };
  o.screen_source_maker = [] { return std::make_unique<screen::TestPattern>(); };
  o.start_workers = screen_workers(
      WorkerBackends{[] { return screen::InputBackends{}; }, [] { return std::make_unique<NoDisplayPower>(); },
                     [] { return std::make_shared<NoLocker>(); }});
  HostHarness host(std::move(o));
  {
    ASSERT_TRUE(lw::test::wait_for([&] { return waits->taken().size() >= 7; }, kWait));
    const auto taken = waits->taken();
    const int steps[] = {1, 2, 4, 8, 8, 8, 8};
    const double shares[] = {0.5, 0.0, 0.999};
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(taken[i].step, steps[i]) << i;
      EXPECT_FALSE(taken[i].retry_after) << i;
      using Ms = std::chrono::duration<double, std::milli>;
      // Half the step (a second at least), plus the share of as much again.
      const double floor = std::max(1, steps[i] / 2);
      EXPECT_NEAR(Ms(taken[i].wait).count(), floor + floor * shares[i % 3], 0.001) << i;
    }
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

// The "t" of a server's answer, or what came instead, so that a check says
// what it got.
std::string answer_kind(const WsMessage& m) {
  if (m.is_closed()) return "(closed without an answer)";
  if (m.timed_out()) return "(no answer in time)";
  if (!m.is_text()) return "(a binary message)";
  const json j = lw::test::as_json(m);
  if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) return "(not a message: " + m.data + ")";
  return j["t"].get<std::string>();
}

// A host agent on the test pattern that reconnects in steps of 1 ms, always
// waiting half of what it may, and records its waits.
HostHarnessOptions refused_host(HostConfig config, std::uint16_t port, const std::filesystem::path& dir,
                                std::shared_ptr<Waits> waits) {
  HostHarnessOptions o;
  o.config = std::move(config);
  o.config.server = "http://127.0.0.1:" + std::to_string(port);
  o.config_path = dir / "host.json";
  o.timing.backoff_unit = 1ms;
  o.timing.draw_share = [] { return 0.5; };
  o.timing.on_wait = recorder(std::move(waits));
  o.screen_source_maker = [] { return std::make_unique<screen::TestPattern>(); };
  o.start_workers = screen_workers(
      WorkerBackends{[] { return screen::InputBackends{}; }, [] { return std::make_unique<NoDisplayPower>(); },
                     [] { return std::make_shared<NoLocker>(); }});
  return o;
}

// The next status event of `host` that is not a connecting one.
std::optional<HostStatusEvent> next_settled(HostHarness& host) {
  for (;;) {
    auto event = host.status().recv_for(kWait);
    if (!event || !std::holds_alternative<status::Connecting>(*event)) return event;
  }
}

// The server refuses the host's registration: its address has registered as
// many new hosts as the server takes in a minute, or its own id has used up
// what it may register in a burst. The host shows the server's sentence,
// waits no less than the server said, its back-off growing as after any
// failure, and registers once the server takes it.
TEST(HostRefused, ShowsTheServersSentenceAndComesBackWhenTheServerSaid) {
  struct Case {
    const char* what;
    std::optional<std::string> id;  // the host's own, or none yet
    std::string sentence;
    std::chrono::seconds retry_after;
  };
  for (const auto& c : std::vector<Case>{
           {"new hosts from its address", std::nullopt, "Too many new hosts from this address; try again in a minute.",
            60s},
           {"its id", "246802", "This ID registered too often; try again in a few seconds.", 10s},
       }) {
    SCOPED_TRACE(c.what);
    lw::ManualClock server_clock;
    auto options = lw::test::TestServer::defaults();
    options.clock = &server_clock;
    lw::test::TestServer server(options);
    HostConfig config = fresh_host_config();
    config.id = c.id;
    // The share, used up at once: 20 new ids (each answered once it is saved)
    // together, or the id's 20 one after another, as one host registers.
    std::vector<std::unique_ptr<lw::test::WsClient>> used;
    for (int i = 0; i < 20; ++i) {
      auto ws = lw::test::WsClient::connect(server.port(), "/ws/host");
      ASSERT_TRUE(ws) << ws.error();
      used.push_back(std::move(*ws));
      used.back()->send_text(lw::test::register_message(c.id.value_or(""), config.key));
      if (c.id) {
        ASSERT_EQ(answer_kind(used.back()->recv()), "registered") << i;
      }
    }
    if (!c.id) {
      for (auto& ws : used) ASSERT_EQ(answer_kind(ws->recv()), "registered");
    }

    lw::test::TempDir dir;
    auto waits = std::make_shared<Waits>();
    HostHarness host(refused_host(config, server.port(), dir.path(), waits));
    const HostStatusEvent refused = status::Disconnected{c.sentence};
    for (int i = 0; i < 3; ++i) {
      auto event = next_settled(host);
      ASSERT_TRUE(event) << i;
      ASSERT_EQ(status_event_json(*event), status_event_json(refused)) << i;
    }
    ASSERT_TRUE(lw::test::wait_for([&] { return waits->taken().size() >= 3; }, kWait));
    const auto taken = waits->taken();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const ReconnectWait& wait = taken[i];
      if (i < 3) {
        EXPECT_EQ(wait.step, 1 << i) << "it grows as after any failure";
      }
      EXPECT_EQ(wait.retry_after, c.retry_after) << i;
      // What the server said, then half the drawn share of the step (of a second at least).
      EXPECT_EQ(wait.wait, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double, std::milli>(
                                   c.retry_after.count() + 0.5 * std::max(1.0, wait.step / 2.0))))
          << i;
    }

    server_clock.advance(c.retry_after);
    std::optional<HostStatusEvent> event;
    do {
      event = next_settled(host);
    } while (event == refused);
    ASSERT_TRUE(event && std::holds_alternative<status::Registered>(*event)) << (event ? status_event_json(*event) : "");
    EXPECT_TRUE(host.stop());
  }
}

// A server that keeps as many connections from the host's address as it may
// before they prove anything answers the next one that it is busy: the host
// says so, comes back no sooner than the server said, and registers once
// there is room.
TEST(HostAtABusyServer, SaysTheServerIsBusyAndComesBackWhenThereIsRoom) {
  auto options = lw::test::TestServer::defaults();
  options.unproven.per_address = 1;
  lw::test::TestServer server(options);
  // The one place: a host socket that has not registered yet.
  auto holder = lw::test::WsClient::connect(server.port(), "/ws/host");
  ASSERT_TRUE(holder) << holder.error();

  lw::test::TempDir dir;
  auto waits = std::make_shared<Waits>();
  HostHarness host(refused_host(fresh_host_config(), server.port(), dir.path(), waits));
  auto event = next_settled(host);
  ASSERT_TRUE(event);
  EXPECT_EQ(status_event_json(*event), status_event_json(status::Disconnected{std::string(kServerBusyReason)}));
  ASSERT_TRUE(lw::test::wait_for([&] { return !waits->taken().empty(); }, kWait));
  EXPECT_EQ(waits->taken().front().step, 1);
  EXPECT_EQ(waits->taken().front().retry_after, 1s);

  holder.value().reset();
  do {
    event = next_settled(host);
  } while (event == HostStatusEvent(status::Disconnected{std::string(kServerBusyReason)}));
  ASSERT_TRUE(event && std::holds_alternative<status::Registered>(*event)) << (event ? status_event_json(*event) : "");
  for (const auto& wait : waits->taken()) {
    EXPECT_GE(wait.wait, 1ms) << "the host came back before the server said";
  }
  EXPECT_TRUE(host.stop());
}

// A rendezvous server's host endpoint played by the test on loopback, one
// connection at a time, each served by a plan: declined as busy with a 503
// (saying Retry-After or not); taken, every registration and ping answered
// (and ended soon after the registration, when the plan says so); or taken,
// the registration answered, then never read again while `incoming` goes to
// the host for as long as the host reads. It counts what came.
class StandInServer {
 public:
  enum class Mode { Busy, Takes, StopsReading };
  struct Plan {
    Mode mode = Mode::Takes;
    std::optional<std::string> retry_after;  // Busy: the Retry-After header's value (none: no header)
    std::chrono::milliseconds up_for{};      // Takes: ends the connection this long after it registered (0: never)
  };
  static Plan busy(std::optional<std::string> retry_after = std::nullopt) {
    return Plan{Mode::Busy, std::move(retry_after), {}};
  }
  static Plan takes(std::chrono::milliseconds up_for = {}) { return Plan{Mode::Takes, std::nullopt, up_for}; }
  static Plan stops_reading() { return Plan{Mode::StopsReading, std::nullopt, {}}; }
  struct Counts {
    int connections = 0;
    int registers = 0;
    int pings = 0;  // on the last connection
  };

  // `first` serves the first connection, `then` every other.
  explicit StandInServer(Plan first, std::optional<Plan> then = std::nullopt)
      : first_(std::move(first)), then_(then.value_or(first_)) {
    // The host's answers fill a small window soon.
    if (first_.mode == Mode::StopsReading || then_.mode == Mode::StopsReading)
      acceptor_.set_option(tcp::socket::receive_buffer_size(4096));
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends a blocked accept
    thread_.join();
  }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()); }
  Counts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Ws = boost::beast::websocket::stream<tcp::socket&>;

  void serve() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      Plan plan;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        current_ = socket.native_handle();
        plan = ++counts_.connections == 1 ? first_ : then_;
        counts_.pings = 0;
      }
      switch (plan.mode) {
        case Mode::Busy:
          decline(socket, plan.retry_after);
          break;
        case Mode::Takes:
          take(socket, plan.up_for);
          break;
        case Mode::StopsReading:
          stop_reading(socket);
          break;
      }
      std::lock_guard lock(mu_);
      current_ = -1;
    }
  }

  static void decline(tcp::socket& socket, const std::optional<std::string>& retry_after) {
    boost::system::error_code ec;
    boost::asio::streambuf request;
    boost::asio::read_until(socket, request, "\r\n\r\n", ec);
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n" +
                               (retry_after ? "Retry-After: " + *retry_after + "\r\n" : std::string()) + "\r\n";
    boost::asio::write(socket, boost::asio::buffer(answer), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  enum class Read { Ended, Register, Other };

  // Reads the next message of the host and answers a register or a ping.
  Read answer_next(Ws& ws) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return Read::Ended;
    auto message = protocol::decode_host_to_server(boost::beast::buffers_to_string(buffer.data()));
    protocol::ServerToHost answer;
    Read read = Read::Other;
    if (message && std::holds_alternative<protocol::host_to_server::Register>(*message)) {
      std::lock_guard lock(mu_);
      ++counts_.registers;
      answer = protocol::server_to_host::Registered{"123456789"};
      read = Read::Register;
    } else if (message && std::holds_alternative<protocol::host_to_server::Ping>(*message)) {
      std::lock_guard lock(mu_);
      ++counts_.pings;
      answer = protocol::server_to_host::Pong{};
    } else {
      return Read::Other;
    }
    ws.text(true);
    ws.write(boost::asio::buffer(protocol::encode(answer)), ec);
    return ec ? Read::Ended : read;
  }

  void take(tcp::socket& socket, std::chrono::milliseconds up_for) {
    Ws ws(socket);
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (Read read; (read = answer_next(ws)) != Read::Ended;) {
      if (up_for.count() > 0 && read == Read::Register) until = std::chrono::steady_clock::now() + up_for;
      // Past the end of its time the connection goes, whatever the host sends.
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        pollfd readable{socket.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return;
      }
    }
  }

  void stop_reading(tcp::socket& socket) {
    Ws ws(socket);
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    for (Read read; (read = answer_next(ws)) != Read::Register;) {
      if (read == Read::Ended) return;
    }
    ws.text(true);
    for (std::uint32_t sid = 1; !ec; ++sid) {
      const protocol::ServerToHost incoming = protocol::server_to_host::Incoming{sid, "127.0.0.1"};
      ws.write(boost::asio::buffer(protocol::encode(incoming)), ec);
    }
  }

  const Plan first_;
  const Plan then_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex mu_;
  Counts counts_;
  int current_ = -1;  // the connection being served, so that the destructor can end it
  bool stopping_ = false;
  std::thread thread_;
};

std::chrono::steady_clock::duration waited_in_all(const std::vector<ReconnectWait>& waits) {
  std::chrono::steady_clock::duration sum{};
  for (const auto& w : waits) sum += w.wait;
  return sum;
}

// How many attempts started within the host's first minute: each attempt
// starts after the waits before it, and takes some time of its own, so this
// is at most how many there were.
int attempts_in_first_minute(const std::vector<ReconnectWait>& waits, std::chrono::steady_clock::duration unit) {
  int attempts = 1;
  std::chrono::steady_clock::duration waited{};
  for (const auto& w : waits) {
    waited += w.wait;
    if (waited >= 60 * unit) break;
    ++attempts;
  }
  return attempts;
}

// However a server, or the road to it, turns the host away, the host asks at
// most 20 times in its first minute, at gaps that never shrink: a busy server
// that does not say when to come back, or says 0 s or 1 s, and a road that
// drops each connection half a second after the host registered on it. Each
// wait is at least a second, half its step and what the server said; after a
// minute of failures the steps grow further, to at most a minute. The hosts'
// second is 20 ms here, and every share drawn is the smallest, so that each
// wait is as short as a host may make it.
TEST(HostTurnedAway, AsksAtMost20TimesAMinuteAtGrowingGaps) {
  constexpr auto kUnit = 20ms;
  struct Case {
    const char* what;
    StandInServer::Plan plan;
    std::optional<std::chrono::seconds> retry_after;  // as the host takes it
  };
  const Case cases[] = {
      {"busy, not saying when", StandInServer::busy(), std::nullopt},
      {"busy, saying 0 s", StandInServer::busy("0"), 0s},
      {"busy, saying 1 s", StandInServer::busy("1"), 1s},
      {"registered, then dropped", StandInServer::takes(kUnit / 2), std::nullopt},
  };
  // The hosts run side by side, so that the test takes the two minutes of one.
  struct Run {
    std::unique_ptr<StandInServer> server;
    lw::test::TempDir dir;
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();
    std::unique_ptr<HostHarness> host;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) {
    auto& run = runs.emplace_back(std::make_unique<Run>());
    run->server = std::make_unique<StandInServer>(c.plan);
    auto options = refused_host(fresh_host_config(), run->server->port(), run->dir.path(), run->waits);
    options.timing.backoff_unit = kUnit;
    options.timing.draw_share = [] { return 0.0; };
    run->host = std::make_unique<HostHarness>(std::move(options));
  }
  // Two minutes of waits, or many more tries than those may hold.
  ASSERT_TRUE(lw::test::wait_for(
      [&] {
        return std::all_of(runs.begin(), runs.end(), [&](const auto& run) {
          const auto taken = run->waits->taken();
          return taken.size() >= 60 || waited_in_all(taken) >= 120 * kUnit;
        });
      },
      kWait));
  for (std::size_t n = 0; n < runs.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(runs[n]->host->stop());
    const auto taken = runs[n]->waits->taken();
    ASSERT_FALSE(taken.empty());
    EXPECT_GE(runs[n]->server->counts().connections, static_cast<int>(taken.size()));
    EXPECT_LE(attempts_in_first_minute(taken, kUnit), 20);

    std::chrono::steady_clock::duration before{};
    int step = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const ReconnectWait& w = taken[i];
      using Duration = std::chrono::steady_clock::duration;
      const Duration floor =
          std::max<Duration>({kUnit, w.step * kUnit / 2, c.retry_after.value_or(0s).count() * kUnit});
      const bool holds = w.retry_after == c.retry_after && w.step >= step &&
                         w.step <= (before < 60 * kUnit ? kMaxBackoffSecs : kLongestBackoffSecs) && w.wait >= floor;
      EXPECT_TRUE(holds) << "wait " << i << ": step " << w.step << " after " << step << ", "
                         << std::chrono::duration<double, std::milli>(w.wait).count() << " ms, floor "
                         << std::chrono::duration<double, std::milli>(floor).count() << " ms, after "
                         << std::chrono::duration<double, std::milli>(before).count() << " ms in all";
      if (!holds) break;  // one wait's failure says enough
      step = w.step;
      before += w.wait;
    }
    EXPECT_GT(taken.back().step, kMaxBackoffSecs) << "the steps never grew past the first minute's";
  }
}

// A server that stops reading while it sends on: the host's answers fill the
// connection until one of its sends can go no further. The host drops the
// connection once that send has waited its time-out, says why once, and
// registers again with its back-off.
TEST(HostAtAStalledServer, DropsTheConnectionSaysWhyAndRegistersAgain) {
  StandInServer server(StandInServer::stops_reading(), StandInServer::takes());
  lw::test::TempDir dir;
  auto waits = std::make_shared<Waits>();
  auto options = refused_host(fresh_host_config(), server.port(), dir.path(), waits);
  options.timing.session.send_timeout = 200ms;
  HostHarness host(std::move(options));
  std::vector<std::string> said;  // why the host went offline
  int registered = 0;
  int viewers = 0;  // announced to the host, which answered each
  while (registered < 2) {
    auto event = host.status().recv_for(kWait);
    ASSERT_TRUE(event) << "no news from the host; registered " << registered << " times, offline "
                       << said.size() << " times, after " << viewers << " viewers";
    if (auto* offline = std::get_if<status::Disconnected>(&*event)) said.push_back(offline->reason);
    registered += std::holds_alternative<status::Registered>(*event);
    viewers += std::holds_alternative<status::Incoming>(*event);
  }
  EXPECT_EQ(said, std::vector<std::string>{"the server stopped reading (a send waited 0 s)"});
  EXPECT_EQ(server.counts().connections, 2);
  EXPECT_EQ(waits->taken().size(), 1u);
  EXPECT_TRUE(host.stop());
}

// A change of server made while the host is offline ends its wait, or its
// attempt at the old server, at once: the host registers once, with the new
// server, long before the wait or the attempt would have ended.
TEST(HostOffline, AChangeOfServerEndsTheWaitAndRegistersOnce) {
  struct Case {
    const char* what;
    bool answers_never;  // the old server takes the connection but never answers it
  };
  for (const auto& c : {Case{"while it waits", false}, Case{"while it connects", true}}) {
    SCOPED_TRACE(c.what);
    // Listens, never accepts: a connection to it waits for an answer that never comes.
    boost::asio::io_context io;
    std::optional<boost::asio::ip::tcp::acceptor> silent;
    silent.emplace(io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t old_port = c.answers_never ? silent->local_endpoint().port() : 1;  // port 1: refused
    StandInServer server(StandInServer::takes());
    lw::test::TempDir dir;
    auto waits = std::make_shared<Waits>();
    auto options = refused_host(fresh_host_config(), old_port, dir.path(), waits);
    options.timing.backoff_unit = 1h;  // each wait or attempt would outlast the test many times
    options.timing.connect.timeout = 1h;
    options.timing.session.keep_alive = 20ms;
    HostHarness host(std::move(options));
    if (c.answers_never) {
      auto connecting = host.status().recv_for(kWait);
      ASSERT_TRUE(connecting && std::holds_alternative<status::Connecting>(*connecting));
    } else {
      ASSERT_TRUE(lw::test::wait_for([&] { return !waits->taken().empty(); }, kWait));
    }

    {
      std::lock_guard lock(host.config()->mu);
      host.config()->value.server = server.address();
    }
    host.commands().send(command::Reconnect{});
    std::optional<HostStatusEvent> event;
    do {
      event = host.status().recv_for(kWait);
    } while (event && !std::holds_alternative<status::Registered>(*event));
    ASSERT_TRUE(event) << "not registered with the new server";
    // Two pings on the one connection: a Reconnect still queued would have
    // been taken before the second, and would have ended the connection.
    ASSERT_TRUE(lw::test::wait_for([&] { return server.counts().pings >= 2; }, kWait));
    const auto counts = server.counts();
    EXPECT_EQ(counts.registers, 1);
    EXPECT_EQ(counts.connections, 1);
    silent.reset();  // a connection still waiting for it ends
    EXPECT_TRUE(host.stop());
  }
}

// A host whose id the server knows with another device's key is refused for
// good: it says so once, asks again only at the top step, and registers as
// soon as its settings change.
TEST(HostRefused, AsAnotherDevicesIdSaysSoOnceAndWaitsUntilItsSettingsChange) {
  lw::test::TestServer server(lw::test::TestServer::defaults());
  {
    auto owner = lw::test::WsClient::connect(server.port(), "/ws/host");
    ASSERT_TRUE(owner) << owner.error();
    owner.value()->send_text(lw::test::register_message("246802", fresh_host_config().key));
    ASSERT_EQ(answer_kind(owner.value()->recv()), "registered");
  }
  HostConfig config = fresh_host_config();
  config.id = "246802";
  lw::test::TempDir dir;
  auto waits = std::make_shared<Waits>();
  auto options = refused_host(config, server.port(), dir.path(), waits);
  HostHarness host(std::move(options));
  ASSERT_TRUE(lw::test::wait_for([&] { return waits->taken().size() >= 3; }, kWait));
  for (const auto& wait : waits->taken()) {
    EXPECT_EQ(wait.step, kLongestBackoffSecs);
    EXPECT_FALSE(wait.retry_after);
  }
  const HostStatusEvent refused = status::Disconnected{std::string(protocol::kIdOfAnotherDevice)};
  int said = 0;
  while (auto event = host.status().try_recv()) said += *event == refused;
  EXPECT_EQ(said, 1);

  {
    std::lock_guard lock(host.config()->mu);
    host.config()->value.id.reset();  // a new id, as after deleting the config
  }
  host.commands().send(command::Reconnect{});
  std::optional<HostStatusEvent> event;
  do {
    event = host.status().recv_for(kWait);
  } while (event && !std::holds_alternative<status::Registered>(*event));
  ASSERT_TRUE(event) << "not registered after the change";
  EXPECT_NE(std::get<status::Registered>(*event).id, "246802");
  EXPECT_TRUE(host.stop());
}

}  // namespace
}  // namespace lw::host
