#include "desktop/runtime.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "desktop/forwarder.h"
#include "desktop/lan_announcement.h"
#include "host/credentials.h"
#include "host/host_harness.h"
#include "net/tunnel_settings.h"
#include "net/upkeep.h"
#include "p2p/direct_path_host.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace lw::desktop {

namespace {

using namespace std::chrono_literals;

auto log() { return lw::logger("ostrane_desktop"); }

}  // namespace

struct DesktopRuntime::Impl {
  RuntimeOptions options;
  Desktop desktop;
  host::HostConfig loaded;
  std::optional<platform::FileLock> running_lock;
  std::string password;

  std::optional<host::HostHarness> host;
  std::optional<p2p::DirectPathHost> direct;
  net::SharedLanAnnouncement announcement = std::make_shared<host::Locked<net::LanAnnouncement>>();
  boost::asio::io_context io;
  std::thread io_thread;
  std::thread refresh_thread;
  std::thread forward_thread;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool stopped = false;

  // Waits up to `d`; false once stopping.
  bool sleep_for(std::chrono::nanoseconds d) {
    std::unique_lock lock(stop_mu);
    return !stop_cv.wait_for(lock, d, [&] { return stopping; });
  }
};

DesktopRuntime::DesktopRuntime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.desktop.services = m.options.services ? *m.options.services : default_services(m.options.server_port);
  AppState& s = m.desktop.state;
  s.config_path = host::host_config_path();
  // Held while this desktop runs, so the host command's settings options know
  // not to change a record that it would write over.
  if (platform::create_dirs(s.config_path.parent_path(), 0700)) {
    if (auto lock = platform::FileLock::try_take(host::host_lock_path()); lock && *lock)
      m.running_lock.emplace(std::move(**lock));
  }

  m.loaded = host::load_host_config();
  m.desktop.services.store_turn_url(m.loaded.turn_credentials_url);
  const std::string_view server = m.loaded.server;
  if ((utf8::is_valid(server) ? utf8::trim(server) : server).empty()) {
    m.loaded.server = "http://127.0.0.1:" + std::to_string(m.options.server_port);
    m.loaded.run_server = true;
  }
  m.password = host::new_session_password();
  s.password = m.password;

  s.server = std::make_shared<EmbeddedServer>(m.options.server_port, server_data_dir_for(s.config_path));
  const net::UpkeepOptions upkeep = net::default_upkeep_options();
  s.internet = std::make_shared<net::InternetExposure>(net::ExposureOptions{
      net::tunnel_settings_from_environment(), upkeep.publish, 10s, std::chrono::hours(3), &lw::system_clock()});
}

DesktopRuntime::~DesktopRuntime() { stop(); }

Desktop& DesktopRuntime::desktop() { return impl_->desktop; }
const std::string& DesktopRuntime::session_password() const { return impl_->password; }
const host::HostConfig& DesktopRuntime::settings_at_start() const { return impl_->loaded; }

void DesktopRuntime::setup(WindowHost* windows, std::function<void(int)> quit) {
  Impl& m = *impl_;
  Desktop& d = m.desktop;
  AppState& s = d.state;
  d.windows = windows;
  d.quit = std::move(quit);

  // The embedded server, then internet exposure: only for a PC whose user
  // turned Internet access on.
  if (m.loaded.run_server) {
    ServerState started = s.server->start();
    if (started.kind == ServerState::Kind::Failed) log()->warn("embedded server: {}", started.text);
    if (m.loaded.internet) {
      d.services.update_team_code(s.internet, m.loaded.team_code);
      d.services.start_exposure(s.internet);
    }
  }

  // The host agent's records (it starts connecting at once).
  host::HostHarnessOptions host_options;
  host_options.config = m.loaded;
  host_options.config_path = s.config_path;
  host_options.session_password = m.password;
  m.host.emplace(std::move(host_options));
  s.config = m.host->config();
  s.saver = m.host->saver();
  s.secrets = m.host->secrets();
  s.commands = m.host->commands();
  // The settings as start-up left them, written by the host's saver like every change after.
  s.saver->save([](const Result<void>& saved) {
    if (!saved) log()->warn("could not save the settings at start: {}", saved.error());
  });

  net::start_upkeep_threads(s.internet, s.config, s.commands, net::default_upkeep_options(s.saver));

  refresh_lan_announcement(*m.announcement, s);
  m.refresh_thread = std::thread([&m] {
    while (m.sleep_for(2s)) refresh_lan_announcement(*m.announcement, m.desktop.state);
  });
  boost::asio::co_spawn(m.io, net::run_discovery_responder(m.announcement), boost::asio::detached);
  m.io_thread = std::thread([&m] { m.io.run(); });

  if (m.options.direct_path && m.loaded.direct_path) m.direct.emplace();

  ForwarderHooks hooks;
  hooks.windows = windows;
  // A new id is announced at once rather than at the next pass.
  hooks.after = [&m](const host::HostStatusEvent& event) {
    if (std::holds_alternative<host::status::Registered>(event))
      refresh_lan_announcement(*m.announcement, m.desktop.state);
    if (m.options.on_event) m.options.on_event(event);
  };
  if (m.direct) {
    hooks.set_listen_target = [&m](const std::string& id, const std::string& viewer) {
      m.direct->set_target({id, viewer});
    };
  }
  m.forward_thread = std::thread([&m, hooks] {
    host::StatusReceiver& events = m.host->status();
    while (true) {
      lw::RecvStatus status;
      auto event = events.recv_for(200ms, &status);
      if (status == lw::RecvStatus::Closed) return;
      if (event) forward_host_event(m.desktop.state, hooks, *event);
      std::lock_guard lock(m.stop_mu);
      if (m.stopping) return;
    }
  });
}

void DesktopRuntime::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.stop_mu);
    if (m.stopped) return;
    m.stopped = true;
    m.stopping = true;
  }
  m.stop_cv.notify_all();
  if (m.forward_thread.joinable()) m.forward_thread.join();
  if (m.refresh_thread.joinable()) m.refresh_thread.join();
  m.io.stop();
  if (m.io_thread.joinable()) m.io_thread.join();
  m.direct.reset();
  if (m.host) {
    if (auto stopped = m.host->stop(); !stopped) log()->warn("host agent: {}", stopped.error());
  }
  if (m.desktop.state.internet) net::stop_tunnel_client(*m.desktop.state.internet);
  if (m.desktop.state.server) m.desktop.state.server->stop();
}

}  // namespace lw::desktop
