#include "desktop/runtime.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel_asio.h"
#include "core/log.h"
#include "core/utf8.h"
#include "desktop/discovery_status.h"
#include "desktop/forwarder.h"
#include "desktop/host_sign_in.h"
#include "desktop/lan_announcement.h"
#include "host/host_harness.h"
#include "host/host_lock.h"
#include "host/host_url.h"
#include "net/team_code.h"
#include "net/tunnel_settings.h"
#include "net/upkeep.h"
#include "p2p/direct_path_host.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/thread_name.h"

namespace lw::desktop {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

constexpr auto kAnnouncementRefresh = 2s;

auto log() { return lw::logger("ostrane_desktop"); }

bool blank(std::string_view text) { return (utf8::is_valid(text) ? utf8::trim(text) : text).empty(); }

}  // namespace

std::uint16_t server_port_setting() {
  const char* env = std::getenv("LANTERNWICK_SERVER_PORT");
  if (!env || !*env) return kServerPort;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v < 0 || v > 65535) {
    log()->warn("LANTERNWICK_SERVER_PORT '{}' is not a port; using {}", env, kServerPort);
    return kServerPort;
  }
  return static_cast<std::uint16_t>(v);
}

Result<platform::FileLock> claim_host_settings() {
  auto taken = host::take_host_lock();
  if (!taken) return std::move(taken).take_error();
  if (*taken) return std::move(**taken);
  const std::string holder = host::host_lock_holder();
  return fail("another host is running with the settings in " + host::host_config_path().parent_path().string() +
              (holder.empty() ? "" : " (" + holder + ")") +
              ". One host runs per settings folder: stop that one first.");
}

void set_internet_access(host::HostConfig& config, bool on) {
  config.internet = on;
  if (on && !config.team_code) config.team_code = net::new_team_code();
}

struct DesktopRuntime::Impl {
  RuntimeOptions options;
  Desktop desktop;
  host::HostConfig loaded;
  std::optional<platform::FileLock> settings_lock;
  std::string password;
  bool exposing = false;

  net::SharedLanAnnouncement announcement = std::make_shared<host::Locked<net::LanAnnouncement>>();
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread loop;

  std::optional<host::HostHarness> host;
  std::optional<net::UpkeepThreads> upkeep;
  std::optional<p2p::DirectPathHost> direct;

  std::mutex stop_mu;
  bool stopped = false;

  // Every host event, in order, until the agent's status queue closes.
  asio::awaitable<void> forward_events(ForwarderHooks hooks) {
    host::StatusReceiver& events = host->status();
    while (auto event = co_await lw::async_recv(events)) forward_host_event(desktop.state, hooks, *event);
  }

  // The LAN announcement follows the settings and the server's state.
  asio::awaitable<void> refresh_announcement() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      refresh_lan_announcement(*announcement, desktop.state);
      timer.expires_after(kAnnouncementRefresh);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
};

DesktopRuntime::DesktopRuntime(RuntimeOptions options, platform::FileLock settings_lock)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.settings_lock.emplace(std::move(settings_lock));
  m.options = std::move(options);
  m.desktop.services = m.options.services ? *m.options.services : default_services();
  AppState& s = m.desktop.state;
  s.config_path = host::host_config_path();

  m.loaded = host::load_host_config();
  m.desktop.services.store_turn_url(m.loaded.turn_credentials_url);
  // A server for this run leaves the settings' own as they are.
  if (!m.options.server_for_run && blank(m.loaded.server)) {
    m.loaded.server = host::own_server_address();
    m.loaded.run_server = true;
  }
  if (m.options.internet) set_internet_access(m.loaded, *m.options.internet);
  m.password = host::new_session_password();
  s.password = m.password;

  // The tunnel forwards to this server: while it runs, the server counts each
  // visitor by the address the tunnel names, not all of them as one.
  auto tunnel_runs = std::make_shared<std::atomic<bool>>(false);
  s.server = std::make_shared<EmbeddedServer>(m.options.server_port, server_data_dir_for(s.config_path),
                                              default_server_starter(tunnel_runs));
  const net::UpkeepOptions upkeep = net::default_upkeep_options();
  s.internet = std::make_shared<net::InternetExposure>(
      net::ExposureOptions{net::tunnel_settings_from_environment(), upkeep.publish, 10s, std::chrono::hours(3),
                           &lw::system_clock(), m.options.on_internet, std::move(tunnel_runs)});
}

DesktopRuntime::~DesktopRuntime() { stop(); }

Desktop& DesktopRuntime::desktop() { return impl_->desktop; }
const std::string& DesktopRuntime::session_password() const { return impl_->password; }
const host::HostConfig& DesktopRuntime::settings_at_start() const { return impl_->loaded; }
bool DesktopRuntime::exposing() const { return impl_->exposing; }
asio::any_io_executor DesktopRuntime::executor() { return impl_->io.get_executor(); }

std::string DesktopRuntime::server_in_this_run() const {
  const Impl& m = *impl_;
  if (m.options.server_for_run) return *m.options.server_for_run;
  return host::server_in_this_run(m.loaded.server, m.desktop.state.server->port());
}

void DesktopRuntime::setup(WindowHost* windows, std::function<void(int)> quit) {
  Impl& m = *impl_;
  Desktop& d = m.desktop;
  AppState& s = d.state;
  d.windows = windows;
  d.quit = std::move(quit);

  // The embedded server, then internet exposure: only for a PC whose user
  // turned Internet access on.
  if (m.loaded.run_server && !m.options.server_for_run) {
    ServerState started = s.server->start();
    if (started.kind == ServerState::Kind::Failed) log()->warn("embedded server: {}", started.text);
    if (m.loaded.internet) {
      d.services.update_team_code(s.internet, m.loaded.team_code);
      d.services.start_exposure(s.internet, s.server->port());
      m.exposing = true;
    }
  }

  // The host agent's records (it starts connecting as soon as the loop runs).
  host::HostHarnessOptions host_options;
  host_options.config = m.loaded;
  host_options.config_path = s.config_path;
  host_options.session_password = m.password;
  host_options.server_for_run = m.options.server_for_run;
  // The port the server runs on, which is the system's choice when 0 was asked.
  host_options.own_server_port = [server = std::shared_ptr<const EmbeddedServer>(s.server)] { return server->port(); };
  host_options.approvals_answered = m.options.approvals_answered;
  host_options.executor = m.io.get_executor();
  host_options.config_writer = m.options.config_writer;
  m.host.emplace(std::move(host_options));
  s.config = m.host->config();
  s.saver = m.host->saver();
  s.secrets = m.host->secrets();
  s.commands = m.host->commands();
  // The settings as start-up left them, written by the host's saver like every
  // change after (which says a failure, and tries again).
  s.saver->save();

  m.upkeep.emplace(s.internet, s.config, s.commands, net::default_upkeep_options(s.saver));

  refresh_lan_announcement(*m.announcement, s);
  asio::co_spawn(m.io, m.refresh_announcement(), asio::detached);
  net::ResponderOptions responder;
  // While another program holds the port, the status line says that this PC
  // cannot be found by its address, and why.
  responder.on_change = [&m](const std::optional<std::string>& off_reason) {
    set_discovery_off(m.desktop.state, m.desktop.windows, off_reason);
    if (m.options.on_discovery) m.options.on_discovery(off_reason);
  };
  asio::co_spawn(m.io, net::run_discovery_responder(m.announcement, std::move(responder)), asio::detached);

  // A window's sign-in over a direct channel is checked against the host's
  // passwords and second factor as they are when it comes.
  if (m.options.direct_path && m.loaded.direct_path) {
    m.direct.emplace(host_sign_in(*m.host));
  }

  ForwarderHooks hooks;
  hooks.windows = windows;
  // A new id is announced at once rather than at the next pass.
  hooks.after = [&m](const host::HostStatusEvent& event) {
    if (std::holds_alternative<host::status::Registered>(event))
      refresh_lan_announcement(*m.announcement, m.desktop.state);
    if (m.options.on_event) m.options.on_event(event);
  };
  if (m.direct) {
    hooks.set_listen_target = [&m](const std::string& id, const std::string& viewer, const std::string& token) {
      m.direct->set_target({id, viewer, token});
    };
  }
  asio::co_spawn(m.io, m.forward_events(std::move(hooks)), asio::detached);

  m.loop = std::thread([&m] {
    platform::set_current_thread_name("lw-runtime");
    m.io.run();
  });
}

void DesktopRuntime::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.stop_mu);
    if (m.stopped) return;
    m.stopped = true;
  }
  // The agent first, while the loop still runs: its session ends, its threads
  // stop (the display's power given back) and its status queue closes, which
  // ends the forwarder after the last event.
  if (m.host) {
    if (auto stopped = m.host->stop(); !stopped) log()->warn("host agent: {}", stopped.error());
  }
  m.work.reset();
  m.io.stop();
  if (m.loop.joinable()) m.loop.join();
  // The forwarder is gone with the loop, so nothing sets the listener's target now.
  m.direct.reset();
  m.upkeep.reset();
  if (m.desktop.state.internet) net::stop_tunnel_client(*m.desktop.state.internet);
  if (m.desktop.state.server) m.desktop.state.server->stop();
  // Last, once nothing is left to change the settings (the upkeep threads can
  // still have changed them while they stopped): host.json's last write, and
  // only then the host lock goes, so a settings command that takes it next
  // finds the file as this run left it and is never written over.
  if (m.host) m.host->saver()->close();
  m.settings_lock.reset();
}

}  // namespace lw::desktop
