#include "host/session_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/channel_asio.h"
#include "host/admission.h"
#include "protocol/codec.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::host {
namespace {

namespace asio = boost::asio;
namespace hts = protocol::host_to_server;
using namespace std::chrono_literals;

// A frame item for `sid`: room for the sid prefix, then `payload`.
screen::OutgoingItem frame_item(std::uint32_t sid, std::string_view payload) {
  std::vector<std::uint8_t> bytes(4, 0);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return screen::OutgoingItem::frame_for(sid, lw::PooledBuffer(std::move(bytes)));
}

// A server connection played by the test: what the session sends comes out of
// `sent`; what the test pushes into `incoming` is what the session reads.
class ScriptedSocket final : public WsClient {
 public:
  struct Sent {
    bool binary = false;
    std::string data;
  };

  ScriptedSocket() {
    auto [tx, rx] = lw::channel<WsMessage>();
    incoming = std::move(tx);
    reads_ = std::move(rx);
    auto [stx, srx] = lw::channel<Sent>();
    sent_tx_ = std::move(stx);
    sent = std::move(srx);
  }

  asio::awaitable<Result<void>> send(WsMessage::Kind kind, std::string_view bytes) override {
    // Plays a send that cannot go on until the test says so.
    if (kind == WsMessage::Kind::Binary && bytes.substr(std::min<std::size_t>(4, bytes.size())) == kHold)
      co_await lw::async_recv(hold_);
    if (kind == WsMessage::Kind::Text) {
      sent_tx_.send({false, std::string(bytes)});
      if (answer_pings && bytes == R"({"t":"ping"})") incoming.send({WsMessage::Kind::Text, R"({"t":"pong"})"});
      co_return lw::ok();
    }
    // Plays a send that keeps the task busy (a slow link) for many keep-alive periods.
    if (bytes.substr(std::min<std::size_t>(4, bytes.size())) == kStall) std::this_thread::sleep_for(100ms);
    sent_tx_.send({true, std::string(bytes)});
    co_return lw::ok();
  }
  asio::awaitable<WsMessage> read() override {
    ++reads;
    auto msg = co_await lw::async_recv(reads_);
    co_return msg ? std::move(*msg) : WsMessage{WsMessage::Kind::End, {}};
  }
  asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }
  void abort() override { incoming.send({WsMessage::Kind::End, {}}); }

  static constexpr std::string_view kStall = "stall";
  static constexpr std::string_view kHold = "hold";
  lw::Sender<WsMessage> incoming;
  lw::Sender<int> release;  // closing it lets a held send finish
  std::atomic<int> reads = 0;
  lw::Receiver<Sent> sent;
  std::atomic<bool> answer_pings = false;
  std::atomic<bool> closed = false;

 private:
  lw::Receiver<WsMessage> reads_;
  lw::Sender<Sent> sent_tx_;
  lw::Receiver<int> hold_ = [this] {
    auto [tx, rx] = lw::channel<int>();
    release = std::move(tx);
    return std::move(rx);
  }();
};

// One session loop on its own runtime, with every queue's far end held here.
struct Loop {
  Loop() {
    HostConfig config = fresh_host_config();
    config.id = "123456789";
    config.name = "loop-pc";
    session.config = std::make_shared<Locked<HostConfig>>(config);
    auto [gtx, grx] = lw::channel<int>();
    save_gate = std::move(gtx);
    auto [wtx, wrx] = lw::channel<int>();
    writes = std::move(wrx);
    // A disk that hangs while `block_saves` is set, until the gate closes.
    session.config_saver = std::make_shared<ConfigSaver>(
        session.config, dir.path() / "host.json",
        [this, gate = std::make_shared<lw::Receiver<int>>(std::move(grx)), started = std::move(wtx)](
            const std::filesystem::path& p, const HostConfig& c) {
          started.send(1);
          if (block_saves) gate->recv();
          return save_host_config_to(p, c);
        });
    session.secrets = std::make_shared<Locked<HostSecrets>>();
    auto [stx, srx] = lw::channel<HostStatusEvent>();
    session.status = std::move(stx);
    status = std::move(srx);
    auto [vtx, vrx] = lw::channel<screen::VideoCommand>();
    auto [itx, irx] = lw::channel<screen::InputCommand>();
    session.video = std::move(vtx);
    session.input = std::move(itx);
    video = std::move(vrx);
    input = std::move(irx);
    session.geometry = std::make_shared<screen::MonitorGeometry>();
    session.active_sids = std::make_shared<screen::ActiveSids>();
    auto [otx, orx] = lw::channel<screen::OutgoingItem>();
    outgoing_tx = std::move(otx);
    outgoing = std::move(orx);
    auto [ctx, crx] = lw::channel<HostCommand>();
    commands_tx = std::move(ctx);
    commands = std::move(crx);
  }

  ~Loop() {
    save_gate = {};
    if (here_) {  // a session run here that is still going ends now
      socket->release = {};
      socket->incoming.send({WsMessage::Kind::End, {}});
      settle();
    }
    if (thread.joinable()) {
      // A test that failed half-way may have left a send held: it goes on,
      // and the connection ends. A session that still does not end is cut
      // off with its runtime, so the test ends either way.
      socket->release = {};
      socket->incoming.send({WsMessage::Kind::End, {}});
      if (ended_.wait_for(lw::test::kPatience) != std::future_status::ready) io.stop();
      thread.join();
    }
  }

  void start(SessionTiming timing = {}) {
    asio::co_spawn(asio::make_strand(io),
                   host_session_loop(socket, session, outgoing, commands, timing),
                   [this](std::exception_ptr, SessionEnd end) { reason_.set_value(std::move(end.reason)); });
    thread = std::thread([this] { io.run(); });
  }

  // Runs the session on the test's own thread instead, as far as settle()
  // takes it: what it has done then is all it does until the test acts again.
  void start_here(SessionTiming timing = {}) {
    here_ = true;
    asio::co_spawn(asio::make_strand(io), host_session_loop(socket, session, outgoing, commands, timing),
                   [this](std::exception_ptr, SessionEnd end) { reason_.set_value(std::move(end.reason)); });
    settle();
  }

  // Runs every handler that is ready, and those they make ready, until the
  // session and its reader wait on the test (or on a timer).
  void settle() {
    io.restart();
    io.poll();
  }

  // Why the session ended; "(still running)" when it has not ended in time.
  std::string reason() {
    if (here_) settle();
    const auto ended = ended_.wait_for(here_ ? std::chrono::seconds(0) : lw::test::kPatience);
    EXPECT_EQ(ended, std::future_status::ready);
    if (ended != std::future_status::ready) return "(still running)";
    std::string r = ended_.get();
    if (thread.joinable()) thread.join();
    return r;
  }

  ScriptedSocket::Sent next_sent() {
    auto sent = socket->sent.recv_for(lw::test::kPatience);
    EXPECT_TRUE(sent) << "nothing sent";
    return sent.value_or(ScriptedSocket::Sent{});
  }

  // The next text message that is not a ping.
  protocol::HostToServer next_message() {
    for (;;) {
      auto s = next_sent();
      auto msg = protocol::decode_host_to_server(s.data);
      if (!msg) {
        ADD_FAILURE() << "not a host message: " << s.data;
        return hts::Ping{};
      }
      if (!std::holds_alternative<hts::Ping>(*msg)) return *msg;
    }
  }

  lw::test::TempDir dir;
  std::atomic<bool> block_saves = false;
  lw::Sender<int> save_gate;  // closing it lets a blocked save go on
  lw::Receiver<int> writes;   // one item as each write starts
  HostSession session;
  StatusReceiver status;
  screen::VideoCommandReceiver video;
  screen::InputCommandReceiver input;
  screen::OutgoingSender outgoing_tx;
  screen::OutgoingReceiver outgoing;
  CommandSender commands_tx;
  CommandReceiver commands;
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  asio::io_context io;
  std::thread thread;
  bool here_ = false;  // run by settle() on the test's thread
  std::promise<std::string> reason_;
  std::future<std::string> ended_ = reason_.get_future();
};

class SessionLoop : public ::testing::Test, public Loop {};

TEST_F(SessionLoop, RegistersFirstThenPingsAtOnce) {
  start();
  auto reg = protocol::decode_host_to_server(next_sent().data);
  ASSERT_TRUE(reg);
  const auto& config = session.config->value;
  EXPECT_EQ(*reg, protocol::HostToServer(hts::Register{"123456789", config.key, "loop-pc", os_text(), "0.1.0"}));
  EXPECT_EQ(next_sent().data, R"({"t":"ping"})");
  socket->incoming.send({WsMessage::Kind::Close, {}});
  EXPECT_EQ(reason(), "server closed connection");
}

// While a send holds the session, the reader reads until what waits unhandled
// is past the limit: with 1 MiB messages its ninth read is its last. Each
// message the session handled before it reached the send left room for one
// read more (so the count alone, under load, was once 11 against a bound of
// 10). Run on the test's thread, handler by handler, the counts are exact.
TEST_F(SessionLoop, ReadsNoFurtherAheadThanItsLimitWhileASendHolds) {
  const std::string mib(1u << 20, ' ');
  constexpr int kMessages = 24;
  const int ahead = static_cast<int>(kServerBacklogLimit / mib.size()) + 1;
  for (int handled_first : {0, 2}) {
    SCOPED_TRACE(std::to_string(handled_first) + " handled before the send");
    Loop loop;
    loop.start_here({.keep_alive = 1h, .reply_timeout = 2h});
    EXPECT_FALSE(loop.next_sent().binary);  // register
    for (int i = 0; i < handled_first; ++i) loop.socket->incoming.send({WsMessage::Kind::Text, mib});
    loop.settle();
    loop.session.active_sids->insert(1);
    loop.outgoing_tx.send(frame_item(1, ScriptedSocket::kHold));
    loop.settle();
    for (int i = handled_first; i < kMessages; ++i) loop.socket->incoming.send({WsMessage::Kind::Text, mib});
    loop.settle();
    EXPECT_EQ(loop.socket->reads.load(), handled_first + ahead);
    // Once the send goes on, everything is read (and the next read waits): nothing was lost.
    loop.socket->release = {};
    loop.settle();
    EXPECT_EQ(loop.socket->reads.load(), kMessages + 1);
    loop.socket->incoming.send({WsMessage::Kind::Close, {}});
    EXPECT_EQ(loop.reason(), "server closed connection");
  }
}

TEST(SessionLoopEnd, EndsWithThePlainReason) {
  const std::pair<WsMessage, std::string> cases[] = {
      {{WsMessage::Kind::Close, {}}, "server closed connection"},
      {{WsMessage::Kind::End, {}}, "connection closed"},
      {{WsMessage::Kind::Error, "Connection reset by peer"}, "Connection reset by peer"},
      // The server's refusal of the registration, cut to a sentence's length.
      {{WsMessage::Kind::Text, R"({"t":"error","message":"Too many new hosts from this address."})"},
       "Too many new hosts from this address."},
      {{WsMessage::Kind::Text, R"({"t":"error","message":")" + std::string(300, 'x') + R"("})"},
       std::string(kRefusalMaxChars, 'x')},
  };
  for (const auto& [msg, expected] : cases) {
    Loop loop;
    loop.start();
    loop.socket->incoming.send(msg);
    EXPECT_EQ(loop.reason(), expected);
  }
}

TEST_F(SessionLoop, SkipsABadServerMessageAndGoesOn) {
  start();
  socket->incoming.send({WsMessage::Kind::Text, R"({"t":"welcome"})"});
  socket->incoming.send({WsMessage::Kind::Binary, "\x01"});
  socket->incoming.send({WsMessage::Kind::Text, R"({"t":"registered","id":"555000111"} )"});
  auto event = status.recv_for(lw::test::kPatience);
  EXPECT_EQ(event, HostStatusEvent(status::Registered{"555000111", {}}));
  // Once registered, an error is news for the user, not the session's end.
  socket->incoming.send({WsMessage::Kind::Text, R"({"t":"error","message":"later"})"});
  EXPECT_EQ(status.recv_for(lw::test::kPatience), HostStatusEvent(status::Error{"later"}));
  socket->incoming.send({WsMessage::Kind::Close, {}});
  EXPECT_EQ(reason(), "server closed connection");
}

TEST_F(SessionLoop, SendsQueuedItemsOnlyForAdmittedViewers) {
  session.active_sids->insert(6);
  // Queued before the session: a frame of a viewer of an earlier connection,
  // an event and a frame of an admitted one.
  outgoing_tx.send(frame_item(5, "stale"));
  outgoing_tx.send(screen::OutgoingItem::event_for(6, protocol::host_event::Clipboard{"x"}));
  outgoing_tx.send(frame_item(6, "frame-6"));
  start();
  std::vector<ScriptedSocket::Sent> sent;
  while (sent.size() < 4) sent.push_back(next_sent());  // register, ping, and the two items
  // The session wraps the event in its envelope.
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& s) {
    return s.data == R"({"t":"to_viewer","sid":6,"msg":{"t":"clipboard","text":"x"}})";
  }));
  std::vector<std::string> binaries;
  for (const auto& s : sent)
    if (s.binary) binaries.push_back(s.data);
  // The session writes the viewer's sid in front of the frame.
  EXPECT_EQ(binaries, std::vector<std::string>{std::string("\x06\0\0\0frame-6", 11)});
  socket->incoming.send({WsMessage::Kind::End, {}});
  EXPECT_EQ(reason(), "connection closed");
}

TEST_F(SessionLoop, MissingPongsEndTheSession) {
  start({.keep_alive = 20ms, .reply_timeout = 40ms});
  std::string r = reason();
  EXPECT_EQ(r, "the server stopped answering (no reply for 0 s)");
}

TEST_F(SessionLoop, AnsweredPingsKeepItGoing) {
  socket->answer_pings = true;
  start({.keep_alive = 5ms, .reply_timeout = 10ms});
  // Whether `n` more pings were sent.
  auto count_pings = [&](int n) {
    for (int pings = 0; pings < n;) {
      const auto sent = next_sent();
      if (sent.data.empty()) return false;  // nothing came
      if (sent.data == R"({"t":"ping"})") ++pings;
    }
    return true;
  };
  ASSERT_TRUE(count_pings(3));
  // After a long send the missed ticks come back to back, each with a ping,
  // before the answers to the first of them have been read.
  session.active_sids->insert(1);
  outgoing_tx.send(frame_item(1, ScriptedSocket::kStall));
  ASSERT_TRUE(count_pings(30));
  commands_tx.send(command::Reconnect{});
  EXPECT_EQ(reason(), "reconnecting");
  EXPECT_TRUE(socket->closed);
}

TEST_F(SessionLoop, AHangingSaveHoldsUpNeitherPongsNorFrames) {
  block_saves = true;
  socket->answer_pings = true;
  session.active_sids->insert(1);
  start({.keep_alive = 5ms, .reply_timeout = 50ms});
  socket->incoming.send({WsMessage::Kind::Text, R"({"t":"registered","id":"555000111"})"});
  ASSERT_TRUE(writes.recv_for(lw::test::kPatience));  // the save of the new id hangs from here on
  outgoing_tx.send(frame_item(1, "frame-1"));
  bool frame_sent = false;
  for (int pings = 0; pings < 20 || !frame_sent;) {
    auto sent = next_sent();
    if (sent.data == R"({"t":"ping"})") ++pings;
    if (sent.binary) frame_sent = sent.data.ends_with("frame-1");
    if (sent.data.empty()) break;  // nothing came: already failed
  }
  EXPECT_TRUE(frame_sent);
  {
    std::lock_guard lock(session.config->mu);
    EXPECT_EQ(session.config->value.id, "555000111");
  }
  save_gate = {};
  commands_tx.send(command::Reconnect{});
  EXPECT_EQ(reason(), "reconnecting");
  session.config_saver.reset();  // waits for the write
  EXPECT_EQ(load_host_config_from(dir.path() / "host.json").id, "555000111");
}

TEST_F(SessionLoop, DisconnectAllClosesEveryAdmittedViewer) {
  session.active_sids->insert(1);
  session.active_sids->insert(2);
  start();
  commands_tx.send(command::DisconnectAll{});
  EXPECT_EQ(next_message(), protocol::HostToServer(hts::Register{
                                session.config->value.id, session.config->value.key, "loop-pc", os_text(), "0.1.0"}));
  EXPECT_EQ(next_message(), protocol::HostToServer(hts::Close{1, "Host ended the session"}));
  EXPECT_EQ(next_message(), protocol::HostToServer(hts::Close{2, "Host ended the session"}));
  EXPECT_EQ(status.recv_for(lw::test::kPatience), HostStatusEvent(status::SessionEnded{1}));
  EXPECT_EQ(status.recv_for(lw::test::kPatience), HostStatusEvent(status::SessionEnded{2}));
  EXPECT_TRUE(session.active_sids->empty());
  socket->incoming.send({WsMessage::Kind::End, {}});
  EXPECT_EQ(reason(), "connection closed");
}

}  // namespace
}  // namespace lw::host
