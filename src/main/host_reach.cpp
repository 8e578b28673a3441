#include "main/host_reach.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "net/http_base_url.h"
#include "net/internet_exposure.h"
#include "net/lan_discovery.h"
#include "net/team_code.h"
#include "net/upkeep.h"

namespace lw::cli {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void set_internet_access(host::HostConfig& config, bool on) {
  config.internet = on;
  if (on && !config.team_code) config.team_code = net::new_team_code();
}

struct HostReach::Impl {
  HostReachOptions options;
  net::SharedLanAnnouncement announcement = std::make_shared<host::Locked<net::LanAnnouncement>>();
  std::mutex id_mu;
  std::optional<std::string> registered_id;
  net::SharedExposure exposure;
  bool exposing = false;
  asio::io_context io;
  std::thread thread;

  net::LanAnnouncement current_announcement() {
    net::LanAnnouncement a;
    {
      std::lock_guard lock(options.config->mu);
      a.name = options.config->value.name;
      const std::string_view server = options.config->value.server;
      if (!(lw::utf8::is_valid(server) ? lw::utf8::trim(server) : server).empty()) a.server = net::http_base_url(server);
      a.id = options.config->value.id;
    }
    {
      std::lock_guard lock(id_mu);
      if (registered_id) a.id = registered_id;
    }
    a.server_running = options.server_running;
    a.port = net::kEmbeddedServerPort;
    return a;
  }

  // Rewrites the announcement at once and every 2 s; reports exposure's state changes.
  asio::awaitable<void> refresh() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    net::InternetState shown = net::InternetState::off();
    for (int tick = 0;; ++tick) {
      if (tick % 8 == 0) {
        auto fresh = current_announcement();
        std::lock_guard lock(announcement->mu);
        announcement->value = std::move(fresh);
      }
      if (exposing) {
        auto state = exposure->state();
        if (state != shown) {
          options.say("Internet: " + describe(state));
          shown = state;
        }
      }
      timer.expires_after(250ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  static std::string describe(const net::InternetState& state) {
    switch (state.kind) {
      case net::InternetState::Kind::Off:
        return "off";
      case net::InternetState::Kind::Downloading:
        return "downloading the tunnel client";
      case net::InternetState::Kind::Starting:
        return "starting the tunnel";
      case net::InternetState::Kind::Online:
        return "online at " + lw::printable(state.text);
      case net::InternetState::Kind::Failed:
        return "failed: " + lw::printable(state.text);
    }
    return {};
  }
};

HostReach::HostReach(HostReachOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  const net::UpkeepOptions upkeep = net::default_upkeep_options();

  std::optional<std::string> code;
  bool internet = false;
  {
    std::lock_guard lock(impl_->options.config->mu);
    code = impl_->options.config->value.team_code;
    internet = impl_->options.config->value.internet;
  }
  // Only a PC whose user turned Internet access on is exposed.
  impl_->exposure = std::make_shared<net::InternetExposure>(net::ExposureOptions{
      net::tunnel_settings_from_environment(), upkeep.publish, std::chrono::seconds(10), std::chrono::hours(3),
      &lw::system_clock()});
  if (impl_->options.server_running && internet) {
    if (code) impl_->options.say("Team code: " + *code);
    net::update_team_code(impl_->exposure, code);
    net::start_internet_exposure(impl_->exposure);
    impl_->exposing = true;
  }
  net::start_upkeep_threads(impl_->exposure, impl_->options.config, impl_->options.commands, upkeep);

  {
    auto fresh = impl_->current_announcement();
    std::lock_guard lock(impl_->announcement->mu);
    impl_->announcement->value = std::move(fresh);
  }
  asio::co_spawn(impl_->io, net::run_discovery_responder(impl_->announcement), asio::detached);
  asio::co_spawn(impl_->io, impl_->refresh(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HostReach::~HostReach() {
  net::stop_tunnel_client(*impl_->exposure);
  impl_->io.stop();
  impl_->thread.join();
}

void HostReach::registered(const std::string& id) {
  {
    std::lock_guard lock(impl_->id_mu);
    impl_->registered_id = id;
  }
  auto fresh = impl_->current_announcement();  // answered with the new id at once
  std::lock_guard lock(impl_->announcement->mu);
  impl_->announcement->value = std::move(fresh);
}

}  // namespace lw::cli
