// An in-process desktop for command tests: settings in a temp folder, the
// host agent's command channel kept for inspection, recording fakes of the
// windows, the LAN, the tunnel and the network services, and a manual clock.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "desktop/commands.h"
#include "host/config.h"
#include "host/credentials.h"
#include "support/temp_dir.h"

namespace lw::desktop::test {

struct RecordingWindows final : WindowHost {
  std::optional<std::pair<int, int>> area;
  std::vector<ViewerWindow> opened;
  int shown = 0;
  int brought_forward = 0;
  std::vector<std::pair<std::string, std::string>> events;

  std::optional<std::pair<int, int>> work_area() override { return area; }
  Result<void> open_viewer(ViewerWindow w) override {
    opened.push_back(std::move(w));
    return {};
  }
  void show_main() override { ++shown; }
  void bring_main_forward() override { ++brought_forward; }
  void emit(const std::string& event, const std::string& payload) override { events.emplace_back(event, payload); }
  // From the channels' thread: kept apart, under a lock.
  void emit_to(const std::string& label, const std::string& event, const std::string& payload) override {
    std::lock_guard lock(targeted_mu);
    targeted.push_back({label, event, payload});
    targeted_cv.notify_all();
  }
  struct Targeted {
    std::string label, event, payload;
  };
  std::mutex targeted_mu;
  std::condition_variable targeted_cv;
  std::vector<Targeted> targeted;
};

struct FakeServer final : server::RunningServer {
  std::uint16_t port_;
  std::filesystem::path dir_;
  std::string token_ = "t";
  explicit FakeServer(std::uint16_t p) : port_(p) {}
  std::uint16_t port() const override { return port_; }
  std::string address() const override { return "0.0.0.0:" + std::to_string(port_); }
  const std::filesystem::path& data_dir() const override { return dir_; }
  const std::string& admin_token() const override { return token_; }
  server::RendezvousState& state() override { std::abort(); }
  void stop() override {}
  void wait() override {}
};

class DesktopFixture {
 public:
  DesktopFixture() {
    AppState& s = desktop.state;
    s.config_path = dir.path() / "Lanternwick" / "host.json";
    host::HostConfig c = host::fresh_host_config();
    c.name = "test-pc";
    c.server = "http://127.0.0.1:21118";
    c.run_server = true;
    s.config = std::make_shared<host::Locked<host::HostConfig>>(c);
    s.saver = std::make_shared<host::ConfigSaver>(s.config, s.config_path);
    s.password = "abcd2345";
    s.secrets = std::make_shared<host::Locked<host::HostSecrets>>();
    auto [tx, rx] = lw::channel<host::HostCommand>();
    s.commands = std::move(tx);
    sent = std::move(rx);
    s.server = std::make_shared<EmbeddedServer>(21118, dir.path() / "server",
                                                [this](std::uint16_t port, const std::filesystem::path&)
                                                    -> Result<std::unique_ptr<server::RunningServer>> {
                                                  ++server_starts;
                                                  if (!server_failure.empty()) return fail(server_failure);
                                                  return std::unique_ptr<server::RunningServer>(
                                                      std::make_unique<FakeServer>(port));
                                                });
    s.internet = std::make_shared<net::InternetExposure>(net::ExposureOptions{});
    s.clock = &clock;

    DesktopServices& v = desktop.services;
    v.discover = [this](std::vector<boost::asio::ip::udp::endpoint> targets, net::Query q, std::chrono::nanoseconds t,
                        bool first) {
      queries.push_back({std::move(targets), std::move(q), t, first});
      return lan_answers;
    };
    v.discovery_targets = [] {
      return std::vector<boost::asio::ip::udp::endpoint>{
          {boost::asio::ip::address_v4::broadcast(), net::kDiscoveryPort}};
    };
    v.turn_ice_servers = [] { return Result<nlohmann::json>(nlohmann::json::array({{{"urls", "stun:a:1"}}})); };
    v.p2p_signal = [](std::string_view id, std::string_view sdp) -> Result<p2p::SignalAnswer> {
      return p2p::SignalAnswer{std::string(sdp) + " for " + std::string(id)};
    };
    v.begin_p2p_signal = [] { return std::make_unique<p2p::ViewerSignal>(); };
    v.lookup_team = [](std::string_view typed) -> Result<std::pair<std::string, std::string>> {
      if (typed == "ABCD-2345") return std::pair<std::string, std::string>{"ABCD-2345", "https://team.example"};
      return fail("A team code looks like ABCD-2345 (8 letters/digits).");
    };
    v.wake_on_lan = [this](std::string_view mac, std::string_view) -> Result<void> {
      wakes.emplace_back(mac);
      return {};
    };
    v.store_turn_url = [this](std::optional<std::string> url) { turn_urls.push_back(std::move(url)); };
    v.update_team_code = [this](const net::SharedExposure&, std::optional<std::string> code) {
      team_codes.push_back(std::move(code));
    };
    v.start_exposure = [this](const net::SharedExposure&, std::uint16_t) { ++exposure_starts; };
    v.stop_exposure = [this](const net::SharedExposure&) { ++exposure_stops; };
    v.autostart_dir = dir.path() / "autostart";
    v.program_path = [] { return Result<std::filesystem::path>(std::filesystem::path("/opt/Lan ternwick/lanternwick")); };

    desktop.windows = &windows;
    desktop.quit = [this](int code) { quit_codes.push_back(code); };
  }

  // Runs a command as a page of `window` calls it.
  Result<std::string> call(const std::string& name, const std::string& args = "{}",
                           const std::string& window = "main", bool local = true) {
    return run_command(desktop, CommandCall{window, "lanternwick://app/index.html", local, name, args});
  }

  // The commands the host agent would have received so far.
  std::vector<host::HostCommand> received() {
    std::vector<host::HostCommand> out;
    while (auto c = sent.try_recv()) out.push_back(*c);
    return out;
  }

  host::HostConfig config() const { return config_copy(desktop.state); }
  void set_config(const std::function<void(host::HostConfig&)>& f) {
    std::lock_guard lock(desktop.state.config->mu);
    f(desktop.state.config->value);
  }
  // host.json cannot be written: a folder stands where the file goes.
  void break_saves() { std::filesystem::create_directories(desktop.state.config_path / "blocked"); }
  void mend_saves() { std::filesystem::remove_all(desktop.state.config_path); }

  struct QueryMade {
    std::vector<boost::asio::ip::udp::endpoint> targets;
    net::Query query;
    std::chrono::nanoseconds timeout;
    bool first_only;
  };

  lw::test::TempDir dir;
  ManualClock clock;
  Desktop desktop;
  RecordingWindows windows;
  host::CommandReceiver sent;
  std::string server_failure;
  int server_starts = 0;
  std::vector<net::Answer> lan_answers;
  std::vector<QueryMade> queries;
  std::vector<std::string> wakes;
  std::vector<std::optional<std::string>> turn_urls;
  std::vector<std::optional<std::string>> team_codes;
  int exposure_starts = 0;
  int exposure_stops = 0;
  std::vector<int> quit_codes;
};

}  // namespace lw::desktop::test
