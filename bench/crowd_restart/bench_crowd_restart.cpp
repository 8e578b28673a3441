// 150 host agents behind one address (all through one proxy on 127.0.0.1 that
// delays each way by 50 ms, a round trip of 100 ms) are registered with a
// server that is then stopped, left down for 5 s and started again, twice.
// Each host runs the agent's own connection loop (back-off, session,
// registration); what it would stream is left out. The figure is how long
// after the server's start the last host is registered again: before each
// wait had a share drawn at random, they came back in lockstep, one wave of
// the address's 64 unproven connections at a time.
// Last line: hosts=150 rtt_ms=100 down_s=5 back_s_first=X back_s_second=Y back_s=Z (target Z <= 10)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "delay_proxy.h"
#include "host/run_host.h"
#include "protocol/hashes.h"
#include "server/known_hosts.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 150;
constexpr auto kOneWay = 50ms;
constexpr auto kDown = 5s;
constexpr auto kPatience = 120s;
constexpr double kTargetSecs = 10;

// One host agent without a screen: its session state, and the ends of its
// queues that nobody reads while no viewer comes.
struct Agent {
  lw::host::HostSession session;
  lw::screen::OutgoingReceiver outgoing;
  lw::host::CommandReceiver commands;
  lw::host::CommandSender keep_commands;
  lw::Receiver<lw::screen::VideoCommand> video;
  lw::Receiver<lw::screen::InputCommand> input;
  asio::cancellation_signal cancel;
};

std::unique_ptr<Agent> make_agent(const lw::host::HostConfig& config, lw::host::StatusSender status) {
  auto a = std::make_unique<Agent>();
  auto& s = a->session;
  auto [vtx, vrx] = lw::channel<lw::screen::VideoCommand>();
  auto [itx, irx] = lw::channel<lw::screen::InputCommand>();
  s.video = std::move(vtx);
  s.input = std::move(itx);
  a->video = std::move(vrx);
  a->input = std::move(irx);
  s.config = std::make_shared<lw::host::Locked<lw::host::HostConfig>>(config);
  s.config_saver = std::make_shared<lw::host::ConfigSaver>(
      s.config, "unused", [](const std::filesystem::path&, const lw::host::HostConfig&) { return lw::ok(); });
  auto [otx, orx] = lw::screen::outgoing_queue();
  s.outgoing = std::move(otx);
  a->outgoing = std::move(orx);
  auto [ctx, crx] = lw::channel<lw::host::HostCommand>();
  a->keep_commands = std::move(ctx);
  a->commands = std::move(crx);
  s.secrets = std::make_shared<lw::host::Locked<lw::host::HostSecrets>>();
  s.status = std::move(status);
  s.geometry = std::make_shared<lw::screen::MonitorGeometry>();
  s.active_sids = std::make_shared<lw::screen::ActiveSids>();
  return a;
}

// When each host last registered, from the agents' status events.
class Registrations {
 public:
  explicit Registrations(lw::Receiver<lw::host::HostStatusEvent> events)
      : events_(std::move(events)), thread_([this] { run(); }) {}
  ~Registrations() { thread_.join(); }  // ends once every sender is gone

  // How many hosts registered at or after `since`, and when the last of them did.
  std::pair<int, Clock::time_point> since(Clock::time_point since) {
    std::lock_guard lock(mu_);
    int n = 0;
    Clock::time_point last{};
    for (const auto& [id, at] : last_) {
      if (at < since) continue;
      ++n;
      last = std::max(last, at);
    }
    return {n, last};
  }
  int busy() {
    std::lock_guard lock(mu_);
    return busy_;
  }

 private:
  void run() {
    while (auto e = events_.recv()) {
      std::lock_guard lock(mu_);
      if (auto* r = std::get_if<lw::host::status::Registered>(&*e)) last_[r->id] = Clock::now();
      if (auto* d = std::get_if<lw::host::status::Disconnected>(&*e); d && d->reason.find("busy") != std::string::npos)
        ++busy_;
    }
  }
  lw::Receiver<lw::host::HostStatusEvent> events_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> last_;
  int busy_ = 0;
  std::thread thread_;
};

std::unique_ptr<lw::server::RunningServer> start(const std::filesystem::path& data, std::uint16_t port) {
  lw::server::ServerOptions o;
  o.listen = "127.0.0.1:" + std::to_string(port);
  o.data_dir = data;
  o.threads = 2;
  o.env = lw::server::StateEnv{};
  auto started = lw::server::start_server(o);
  if (!started) {
    std::fprintf(stderr, "bench_crowd_restart: the server did not start: %s\n", started.error().c_str());
    std::exit(1);
  }
  return std::move(*started);
}

// Waits until every host registered since `since`; the seconds from `since`
// to the last one, or a negative figure when they did not within kPatience.
double all_back(Registrations& registrations, Clock::time_point since) {
  const auto until = Clock::now() + kPatience;
  for (;;) {
    auto [n, last] = registrations.since(since);
    if (n == kHosts) return std::chrono::duration<double>(last - since).count();
    if (Clock::now() > until) {
      std::fprintf(stderr, "bench_crowd_restart: %d of %d hosts came back\n", n, kHosts);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main() {
  for (const char* name : {"ostrane_host", "ostrane_server"}) lw::logger(name)->set_level(spdlog::level::err);
  const auto data = std::filesystem::temp_directory_path() / ("lw-bench-crowd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);

  // The hosts are known to the server already, as hosts that come back are.
  std::vector<lw::host::HostConfig> configs;
  lw::server::KnownHostTable known;
  for (int i = 0; i < kHosts; ++i) {
    lw::host::HostConfig c = lw::host::fresh_host_config();
    c.id = std::to_string(500000000 + i);
    c.name = "office pc " + std::to_string(i);
    known[*c.id].key_hash = lw::protocol::sha256_hex(c.key);
    configs.push_back(std::move(c));
  }
  std::ofstream(data / "hosts.json") << lw::server::format_known_hosts(known);

  auto server = start(data, 0);
  const std::uint16_t port = server->port();
  lw::bench::DelayProxy proxy(port, kOneWay);

  auto [status_tx, status_rx] = lw::channel<lw::host::HostStatusEvent>();
  auto registrations = std::make_unique<Registrations>(std::move(status_rx));
  // The agents' loop; it goes before the agents whose sessions its tasks use.
  auto io = std::make_unique<asio::io_context>(1);
  std::optional guard(asio::make_work_guard(*io));
  std::vector<std::unique_ptr<Agent>> agents;
  for (auto& c : configs) {
    c.server = "http://127.0.0.1:" + std::to_string(proxy.port());
    agents.push_back(make_agent(c, status_tx));
  }
  status_tx = {};
  const auto first_start = Clock::now();
  for (auto& a : agents) {
    asio::co_spawn(*io, lw::host::run_host_loop(a->session, a->outgoing, a->commands, lw::host::RunHostTiming{}),
                   asio::bind_cancellation_slot(a->cancel.slot(), asio::detached));
  }
  std::promise<void> loop_ended;
  std::thread loop([&] {
    io->run();
    loop_ended.set_value();
  });

  double back[2] = {-1, -1};
  int failed = all_back(*registrations, first_start) < 0;
  const int busy_at_first_start = registrations->busy();
  for (int restart = 0; restart < 2 && !failed; ++restart) {
    server->stop();
    server.reset();
    std::this_thread::sleep_for(kDown);
    server = start(data, port);
    back[restart] = all_back(*registrations, Clock::now());
    failed += back[restart] < 0;
  }
  const int busy = registrations->busy() - busy_at_first_start;

  // The agents stop as the desktop stops its own: their tasks are cancelled,
  // and the loop ends once what they started has wound down.
  asio::post(*io, [&] {
    for (auto& a : agents) a->cancel.emit(asio::cancellation_type::terminal);
  });
  guard.reset();
  if (loop_ended.get_future().wait_for(10s) != std::future_status::ready) io->stop();
  loop.join();
  // The last sender of a queue a session waits on wakes it through the loop:
  // they go while the loop is there to take that (and drop it with the rest).
  for (auto& a : agents) {
    a->keep_commands = {};
    a->session.outgoing = {};
  }
  io.reset();
  agents.clear();  // their status senders go, and the collector ends
  registrations.reset();
  server->stop();
  server.reset();
  std::filesystem::remove_all(data);

  const double worst = std::max(back[0], back[1]);
  std::printf("%d hosts behind one address, round trip %lld ms, server down %lld s: all registered again %.1f s and "
              "%.1f s after the restarts (target <= %.0f); told the server was busy %d times meanwhile\n",
              kHosts, static_cast<long long>(2 * kOneWay.count()), static_cast<long long>(kDown.count()), back[0],
              back[1], kTargetSecs, busy);
  std::printf("hosts=%d rtt_ms=%lld down_s=%lld back_s_first=%.1f back_s_second=%.1f back_s=%.1f\n", kHosts,
              static_cast<long long>(2 * kOneWay.count()), static_cast<long long>(kDown.count()), back[0], back[1],
              worst);
  return !failed && worst <= kTargetSecs ? 0 : 1;
}
