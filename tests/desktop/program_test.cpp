// The bare `lanternwick` command as a process, without a display: it prints
// what the headless host prints, writes the local server into host.json, serves
// on its port, hands a second start over, and ends (with its tunnel client)
// only through the access password. Across a namespace pair it answers LAN
// discovery. Where the name server never answers, every role still stops at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/instance.h"
#include "host/config.h"
#include "net/fake_tunnel.h"
#include "net/lan_discovery.h"
#include "net/net_namespaces_guard.h"
#include "platform/files.h"
#include "protocol/hashes.h"
#include "support/process.h"
#include "support/server/http_client.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/x11/windows.h"
#include "support/x11/xvfb.h"
#include "host/credentials.h"

namespace lw::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a start may take to say what it is doing: a second or two here, the
// windowed desktop more than twenty on a machine whose every core is busy.
constexpr auto kStartLimit = 90s;

// The port a run's own server took, as its status line names it (that line
// may come before or after the other lines a test waited for); 0 when none did.
std::uint16_t shown_server_port(lw::test::Process& p) {
  const std::regex running("^Status: rendezvous server running at http://[^:/]+:(\\d+)$");
  std::string port;
  std::istringstream in(p.out_text());
  for (std::string line; port.empty() && std::getline(in, line);) {
    if (std::smatch m; std::regex_match(line, m, running)) port = m[1];
  }
  if (port.empty()) {
    if (auto m = p.wait_out(running, kStartLimit); !m.empty()) port = m[1];
  }
  return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(port));
}

class DesktopProgram : public ::testing::Test {
 protected:
  DesktopProgram() {
    fs::create_directories(config_dir());
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
    fs::create_directories(fake());
  }
  fs::path config_dir() const { return home.path() / "config" / "Lanternwick"; }
  fs::path runtime_dir() const { return home.path() / "run"; }
  fs::path fake() const { return home.path() / "fake"; }

  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"DISPLAY", ""},
            {"LANTERNWICK_SERVER_PORT", std::to_string(port)},
            {"OSTRANE_TEST_PATTERN", "1"},
            {"OSTRANE_SIGNAL_URL", "http://127.0.0.1:9"},
            {"LANTERNWICK_TUNNEL_SHA256", protocol::sha256_hex(tunnel_script)},
            {"LANTERNWICK_STUN_URLS", ""}};
  }
  std::unique_ptr<lw::test::Process> start(std::vector<std::string> args = {}) const {
    return std::make_unique<lw::test::Process>(LW_PROGRAM, args, env());
  }
  // Settings with a permanent password ("access please") and the environment
  // of a desktop on `xvfb`.
  std::map<std::string, std::string> windowed_env(const lw::test::Xvfb& xvfb) const {
    host::HostConfig stored = host::fresh_host_config();
    stored.direct_path = false;
    stored.permanent = *host::make_credentials("access please");
    EXPECT_TRUE(host::save_host_config_to(config_dir() / "host.json", stored));
    auto vars = env();
    vars["DISPLAY"] = xvfb.display();
    vars["SPDLOG_LEVEL"] = "info";
    return vars;
  }

  lw::test::TempDir home;
  std::uint16_t port = 0;  // the one the system gives the server
  const std::string tunnel_script = lw::test::fake_tunnel_script(home.path() / "fake", 1'000'001);
};

TEST_F(DesktopProgram, HeadlessStartServesHandsOverAndQuitsOnlyWithThePassword) {
  // Internet access on: the tunnel client (a stand-in) runs beside the server.
  host::HostConfig stored = host::fresh_host_config();
  stored.internet = true;
  stored.direct_path = false;
  ASSERT_TRUE(host::save_host_config_to(config_dir() / "host.json", stored));
  ASSERT_TRUE(platform::write_file_atomic(config_dir() / "cloudflared", tunnel_script, 0755));

  auto desktop = start();
  auto password = desktop->wait_out(std::regex("^Password: (\\w{8})$"), kStartLimit);
  ASSERT_FALSE(password.empty()) << desktop->out_text() << desktop->err_text();
  const std::string secret = password[1];
  ASSERT_FALSE(desktop->wait_out(std::regex("^ID: \\d{9}$"), kStartLimit).empty()) << desktop->out_text() << desktop->err_text();
  const std::uint16_t bound = shown_server_port(*desktop);
  ASSERT_NE(bound, 0) << desktop->out_text();

  // The own server was filled in and saved as such (this run's port is not
  // stored: the next run without it is on 21118 again), and it answers on the
  // run's port. (The settings are written off the host's loop: soon after.)
  host::HostConfig saved;
  EXPECT_TRUE(lw::test::eventually([&] {
    saved = host::load_host_config_from(config_dir() / "host.json");
    return saved.server == "http://127.0.0.1:21118";
  }));
  EXPECT_EQ(saved.server, "http://127.0.0.1:21118");
  EXPECT_TRUE(saved.run_server);
  EXPECT_EQ(lw::test::http_request(bound, "GET", "/healthz").body, "ok");
  ASSERT_TRUE(lw::test::eventually([&] { return !lw::test::read_pids(fake() / "pids").empty(); }));
  // The tunnel leads to that port too.
  std::ifstream tunnel_args(fake() / "args");
  std::string args;
  std::getline(tunnel_args, args);
  EXPECT_TRUE(args.ends_with("--url http://127.0.0.1:" + std::to_string(bound))) << args;

  // A second start hands over and ends at once.
  auto second = start();
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->err_text(), std::string(kAlreadyRunning) + "\n");
  EXPECT_FALSE(desktop->wait_out(std::regex("asked for the main window"), kStartLimit).empty());

  // Quitting needs the password.
  auto wrong = send_instance_request(runtime_dir(), "quit " + secret + "x");
  EXPECT_EQ(wrong.error(), "Incorrect Lanternwick password.");
  ASSERT_TRUE(send_instance_request(runtime_dir(), "quit " + secret).ok());
  EXPECT_EQ(desktop->wait_exit(), 0) << desktop->err_text();
  EXPECT_NE(desktop->out_text().find("Status: stopped"), std::string::npos);
  for (int pid : lw::test::read_pids(fake() / "pids")) EXPECT_TRUE(lw::test::process_gone(pid)) << pid;
  for (int pid : lw::test::read_pids(fake() / "sleepers")) EXPECT_TRUE(lw::test::process_gone(pid)) << pid;
  EXPECT_FALSE(fs::exists(runtime_dir() / kSocketFileName));
}

// The lines of one run up to "Status: ready", with the values that differ from
// run to run (ids, the password, the port the system gave the server, which
// answers there) blotted out, in order of their text. Whether the LAN
// discovery port was free is left out: another program of the suite may hold
// it at that moment, whatever the role.
std::vector<std::string> start_lines(lw::test::Process& p) {
  EXPECT_FALSE(p.wait_out(std::regex("^Status: ready$"), kStartLimit).empty()) << p.out_text() << p.err_text();
  const std::uint16_t port = shown_server_port(p);
  EXPECT_NE(port, 0) << p.out_text();
  if (port != 0) {
    EXPECT_EQ(lw::test::http_request(port, "GET", "/healthz").body, "ok");
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err_text();
  std::vector<std::string> lines;
  std::istringstream in(p.out_text());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Status: discovery by address")) continue;
    if (line.starts_with("Password: ")) line = "Password: *";
    line = std::regex_replace(line, std::regex(":" + std::to_string(port) + "\\b"), ":PORT");
    lines.push_back(std::regex_replace(line, std::regex("\\b\\d{9}\\b"), "ID"));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(DesktopProgram, HostCommandPrintsWhatTheHeadlessDesktopPrintsAndBothUseTheRunsPort) {
  host::HostConfig stored = host::fresh_host_config();
  stored.direct_path = false;
  ASSERT_TRUE(host::save_host_config_to(config_dir() / "host.json", stored));
  auto desktop = start({"--headless"});
  const auto desktop_lines = start_lines(*desktop);
  auto host = start({"host"});
  const auto host_lines = start_lines(*host);
  EXPECT_EQ(host_lines, desktop_lines);
  // The viewer page where the status line says the server is (this PC's
  // address towards the network, or 127.0.0.1 without one).
  const std::string running = "Status: rendezvous server running at ";
  auto status = std::find_if(host_lines.begin(), host_lines.end(), [&](const std::string& l) { return l.starts_with(running); });
  ASSERT_NE(status, host_lines.end()) << ::testing::PrintToString(host_lines);
  EXPECT_TRUE(status->ends_with(":PORT")) << *status;
  const std::string viewer = "Viewer: " + status->substr(running.size()) + "/?id=ID";
  EXPECT_NE(std::find(host_lines.begin(), host_lines.end(), viewer), host_lines.end()) << ::testing::PrintToString(host_lines);
  EXPECT_EQ(host::load_host_config_from(config_dir() / "host.json").server, "http://127.0.0.1:21118");
}

TEST_F(DesktopProgram, AHostWithoutAScreenSaysSoAtStartAndHowToGetOne) {
  auto e = env();
  e.erase("OSTRANE_TEST_PATTERN");
  lw::test::Process host(LW_PROGRAM, {"host"}, e);
  EXPECT_FALSE(host.wait_out(std::regex("^Status: no screen to share: .*DISPLAY.*OSTRANE_TEST_PATTERN=1"), kStartLimit).empty())
      << host.out_text();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
}

TEST_F(DesktopProgram, AnswersLanDiscoveryAcrossANamespacePair) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  host::HostConfig stored = host::fresh_host_config();
  stored.name = "desk-b";
  stored.direct_path = false;
  ASSERT_TRUE(host::save_host_config_to(config_dir() / "host.json", stored));
  // A port by number, as a user gives one: the namespace is the test's alone.
  port = 31400;
  lw::test::Process desktop("/usr/bin/ip", {"netns", "exec", pair->name(lw::test::NetNamespacePair::B), LW_PROGRAM,
                                            "--headless"},
                            env());
  auto id = desktop.wait_out(std::regex("^ID: (\\d+)$"), kStartLimit);
  ASSERT_FALSE(id.empty()) << desktop.out_text() << desktop.err_text();
  std::vector<net::Answer> answers;
  // The announcement is refreshed every 2 s; the first pass runs at start.
  pair->run_in(lw::test::NetNamespacePair::A, [&] {
    answers = net::discover_blocking(net::discovery_targets(), net::Query::server(), 5s, false);
  });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].name, "desk-b");
  EXPECT_EQ(answers[0].server, "http://10.211.0.2:31400");
  EXPECT_TRUE(answers[0].is_server);
  EXPECT_EQ(answers[0].id, std::string(id[1]));
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(), 0) << desktop.err_text();
}

// What "at once" allows: a stop with no look-up under way takes 0.1 s here,
// seconds on a machine whose every core is busy; one that waited for the name
// server took 9.6 s.
constexpr auto kStopLimit = 5000ms;

TEST_F(DesktopProgram, EveryRoleStopsAtOnceWhileItsNameLookupsHang) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  if (auto silenced = pair->silence_name_server(lw::test::NetNamespacePair::A); !silenced)
    GTEST_SKIP() << "skipped: " << silenced.error();
  // The direct path's topic service and STUN servers by name, as by default.
  auto e = env();
  e["OSTRANE_SIGNAL_URL"] = "https://signal.hangs.test";
  e["LANTERNWICK_STUN_URLS"] = "stun:stun.hangs.test:19302,stun:stun2.hangs.test:3478";
  struct Case {
    std::vector<std::string> args;
    int sig;
  };
  // SIGHUP: the terminal that ran it was closed.
  const Case cases[] = {{{"host"}, SIGINT},        {{"host"}, SIGHUP}, {{"--headless"}, SIGTERM},
                        {{"--headless"}, SIGHUP}, {{}, SIGTERM}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"netns", "exec", pair->name(lw::test::NetNamespacePair::A), LW_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pair->drop_name_queries();
    lw::test::Process p("/usr/bin/ip", args, e);
    const std::string what = ::testing::PrintToString(c.args) + " on signal " + std::to_string(c.sig);
    ASSERT_FALSE(p.wait_err(std::regex("listening for partners"), kStartLimit).empty()) << what << p.out_text() << p.err_text();
    // Its subscription is looking the service's name up.
    ASSERT_TRUE(pair->name_asked("signal.hangs.test", kStartLimit)) << what << p.err_text();
    const auto start = std::chrono::steady_clock::now();
    p.signal(c.sig);
    EXPECT_EQ(p.wait_exit(), 0) << what << p.err_text();
    EXPECT_NE(p.out_text().find("Status: stopped"), std::string::npos) << what << p.out_text();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kStopLimit) << what << ": "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

}  // namespace
}  // namespace lw::desktop

namespace lw::desktop {
namespace {

TEST_F(DesktopProgram, WithADisplayItRunsWindowsAndQuitsOnlyWithThePassword) {
  lw::test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  auto vars = windowed_env(xvfb);
  lw::test::Process desktop(LW_PROGRAM, {"--background"}, vars);
  ASSERT_FALSE(desktop.wait_err(std::regex("desktop running, main window hidden"), kStartLimit).empty()) << desktop.err_text();

  lw::test::Process second(LW_PROGRAM, {}, vars);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(second.err_text().find(kAlreadyRunning), std::string::npos) << second.err_text();

  EXPECT_EQ(send_instance_request(runtime_dir(), "quit wrong").error(), "Incorrect Lanternwick password.");
  ASSERT_TRUE(send_instance_request(runtime_dir(), "quit access please").ok());
  EXPECT_EQ(desktop.wait_exit(), 0) << desktop.err_text();
}

// The windowed desktop runs the host too: a `lanternwick host` on its
// settings ends at once, naming it, before it starts anything.
TEST_F(DesktopProgram, WithADisplayAHostOnTheSameSettingsEndsAtOnce) {
  lw::test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  auto vars = windowed_env(xvfb);
  lw::test::Process desktop(LW_PROGRAM, {"--background"}, vars);
  ASSERT_FALSE(desktop.wait_err(std::regex("desktop running, main window hidden"), kStartLimit).empty()) << desktop.err_text();

  lw::test::Process host(LW_PROGRAM, {"host"}, env());
  ASSERT_FALSE(host.wait_err(std::regex("another host is running with the settings in .*\\(process \\d+: "
                                        "lanternwick --background\\)"),
                             kStartLimit)
                   .empty())
      << host.out_text() << host.err_text();
  EXPECT_EQ(host.wait_exit(), 1);

  ASSERT_TRUE(send_instance_request(runtime_dir(), "quit access please").ok());
  EXPECT_EQ(desktop.wait_exit(), 0) << desktop.err_text();
}

// Started from the applications menu while a host runs on its settings, the
// desktop has no terminal to say why it cannot start: a message window says
// it, and the program ends (status 1) once that window is closed.
TEST_F(DesktopProgram, WithADisplayAStartThatCannotRunSaysWhyInAWindow) {
  lw::test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no Xvfb";
  auto vars = windowed_env(xvfb);
  lw::test::Process host(LW_PROGRAM, {"host"}, env());
  ASSERT_FALSE(host.wait_out(std::regex("^Password: "), kStartLimit).empty()) << host.out_text() << host.err_text();

  lw::test::Process desktop(LW_PROGRAM, {}, vars);
  EXPECT_FALSE(desktop.wait_err(std::regex("^lanternwick: another host is running with the settings in .*"
                                           "\\(process \\d+: lanternwick host\\)"), kStartLimit)
                   .empty())
      << desktop.err_text();
  std::optional<unsigned long> message;
  ASSERT_TRUE(lw::test::wait_for(
      [&] { return (message = lw::test::shown_window_titled(xvfb.display(), "Lanternwick")).has_value(); }, kStartLimit))
      << "no window titled Lanternwick; the desktop said: " << desktop.err_text();
  ASSERT_TRUE(lw::test::ask_window_to_close(xvfb.display(), *message));
  EXPECT_EQ(desktop.wait_exit(), 1) << desktop.err_text();
  EXPECT_FALSE(lw::test::shown_window_titled(xvfb.display(), "Lanternwick"));

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err_text();
}

}  // namespace
}  // namespace lw::desktop
