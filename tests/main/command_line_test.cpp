// The program's command line as a user meets it: every command describes its
// options, a malformed line is refused at once and says why, and the desktop
// takes switches it does not know in its stride.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "desktop/instance.h"
#include "net/wake_on_lan.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace lw::cli {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Starts the program in a home of its own, without a display, so that a line
// it wrongly took for a start of the desktop or the host touches nothing real.
std::unique_ptr<lw::test::Process> start(const std::vector<std::string>& args,
                                         std::map<std::string, std::string> env = {}) {
  static const lw::test::TempDir home;
  for (const auto& [k, v] : std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                               {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                                                               {"DISPLAY", ""},
                                                               {"SPDLOG_LEVEL", "off"}})
    env.emplace(k, v);
  auto p = std::make_unique<lw::test::Process>(LW_PROGRAM, args, env);
  p->close_stdin();
  return p;
}

Outcome finish(lw::test::Process& p) {
  Outcome r;
  r.code = p.wait_exit();
  r.out = p.out_text();
  r.err = p.err_text();
  return r;
}

Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  return finish(*start(args, std::move(env)));
}

// Runs every line at once, as a start of the program takes seconds on a busy
// machine; the outcomes in the order of the lines.
template <class Case>
std::vector<Outcome> run_all(const std::vector<Case>& cases) {
  std::vector<std::unique_ptr<lw::test::Process>> started;
  for (const auto& c : cases) started.push_back(start(c.args));
  std::vector<Outcome> outcomes;
  for (auto& p : started) outcomes.push_back(finish(*p));
  return outcomes;
}

// Runs of white space as one blank, so wrapped lines compare with unwrapped ones.
std::string squeezed(const std::string& text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

TEST(CommandLine, EveryCommandDescribesItsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // each must be in the text
  };
  const std::vector<Case> cases = {
      {{"--help"},
       {"Usage: lanternwick [--background] [--headless]", "--background", "--headless", "--version", "host",
        "server", "discover", "wake", "--server URL", "--no-direct", "--expose", "--no-expose", "--set-password",
        "--clear-password", "--approval on|off", "--two-factor setup|off", "--show", "--listen ADDR:PORT",
        "--data DIR", "--json", "OSTRANE_TEST_PATTERN", "DISPLAY"}},
      {{"server", "--help"}, {"Usage: lanternwick server", "--listen ADDR:PORT", "--data DIR"}},
      {{"discover", "-h"}, {"Usage: lanternwick discover", "--json", "ID", "ADDRESS"}},
      {{"wake", "--help"}, {"Usage: lanternwick wake", "MAC", "BROADCAST"}},
      {{"help", "wake"}, {"Usage: lanternwick wake"}},
      {{"--background", "-h"}, {"Usage: lanternwick [--background] [--headless]"}},
  };
  const auto outcomes = run_all(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome& r = outcomes[i];
    EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    for (const auto& name : c.named) EXPECT_NE(r.out.find(name), std::string::npos) << c.args[0] << " lacks " << name;
  }
}

// Every refused command line ends with status 2, as --help says, whichever
// command and whichever part of it (option, value, argument) is wrong; a
// command that was understood but could not be done ends with 1.
TEST(CommandLine, MalformedLinesAreRefusedAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  // A port something already listens on.
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof loopback;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&loopback), size), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&loopback), &size), 0);
  const std::string busy_address = "127.0.0.1:" + std::to_string(ntohs(loopback.sin_port));
  const std::vector<Case> cases = {
      {{"discover", "not-an-id"}, 2, "'not-an-id' is neither a partner id (6 to 12 digits) nor an IP address"},
      {{"discover", "12345"}, 2, "'12345' is neither a partner id"},
      {{"discover", "--json", "--json"}, 2, "--json is given twice"},
      {{"discover", "123456789", "987654321"}, 2, "one partner at a time"},
      {{"server", "--data", "/tmp/a", "--data", "/tmp/b", "--listen", "nowhere"}, 2, "--data is given twice"},
      {{"server", "--listen"}, 2, "--listen needs a value"},
      {{"server", "--listen", "--data", "/tmp/a"}, 2, "--listen needs a value"},
      {{"server", "--data="}, 2, "--data needs a value"},
      {{"server", "--verbose"}, 2, "unknown option '--verbose'"},
      {{"server", "extra"}, 2, "unexpected 'extra'"},
      {{"wake"}, 2, "the MAC address is missing"},
      {{"wake", "00:11:22:AA:BB:CC", "255.255.255.255", "more"}, 2, "unexpected 'more'"},
      {{"wake", "not-a-mac"}, 2, std::string(net::kBadMacText)},
      {{"wake", "nonsense"}, 2, std::string(net::kBadMacText)},
      {{"wake", "00:11:22:AA:BB"}, 2, std::string(net::kNotUnicastMacText)},
      {{"wake", "01:11:22:AA:BB:CC"}, 2, std::string(net::kNotUnicastMacText)},
      {{"wake", "00:11:22:AA:BB:CC", "192.168.1.256"}, 2, std::string(net::kBadBroadcastText)},
      {{"wake", "00:11:22:AA:BB:CC", "ff02::1"}, 2, std::string(net::kIpv6BroadcastText)},
      {{"wake", "--mac", "00:11:22:AA:BB:CC"}, 2, "unknown option '--mac'"},
      {{"server", "--listen", "1.2.3.4:99999"}, 2, "'1.2.3.4:99999' has no valid port"},
      {{"server", "--listen", "localhost"}, 2, "'localhost' has no port"},
      {{"server", "--listen=localhost:21118"}, 2, "'localhost:21118' is not an IP address and port"},
      {{"server", "--listen", "[::1]:"}, 2, "'[::1]:' has no valid port"},
      // Understood, but the port is taken: not a command-line fault.
      {{"server", "--listen", busy_address}, 1, "cannot listen on " + busy_address},
      {{"host", "--verbose"}, 2, "unknown option '--verbose'"},
      {{"host", "extra"}, 2, "unknown option 'extra'"},
      {{"host", "--server"}, 2, "--server needs an address"},
      {{"host", "--server", "nowhere"}, 2, "'nowhere' is not a server address"},
      {{"host", "--no-direct", "--no-direct"}, 2, "'--no-direct' is given more than once"},
      {{"host", "--approval", "maybe"}, 2, "--approval takes on or off"},
      {{"host", "--two-factor"}, 2, "--two-factor takes setup or off"},
      {{"host", "--show", "--clear-password"}, 2, "one settings option at a time"},
      {{"host", "--show", "--no-direct"}, 2, "a settings option goes alone"},
      {{"host", "--expose", "--server", "http://127.0.0.1:1"}, 2, "--expose needs the in-process server"},
      {{"discover", "--json=yes"}, 2, "--json takes no value"},
      {{"discover", "--all"}, 2, "unknown option '--all'"},
      {{"hots"}, 2, "unknown command 'hots'"},
      {{"help", "hots"}, 2, "no command 'hots'"},
      {{"help", "wake", "server"}, 2, "no command 'wake'"},
  };
  const auto outcomes = run_all(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Outcome& r = outcomes[i];
    std::string line;
    for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
    EXPECT_EQ(r.code, c.code) << line << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << line << ": " << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
  ::close(busy);
}

// Switches the desktop does not know are not commands: with another desktop
// of this user running, the start hands over as any start of the desktop does.
TEST(CommandLine, TheDesktopIgnoresSwitchesItDoesNotKnow) {
  lw::test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  auto claim = desktop::claim_instance(runtime.path());
  ASSERT_TRUE(claim && claim->first());
  Outcome r = run({"--foo", "--background", "--bar=1"}, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, std::string(desktop::kAlreadyRunning) + "\n");
}

TEST(CommandLine, TheReadmeSynopsisIsTheHelpsOwn) {
  std::ifstream readme(LW_README);
  std::stringstream text;
  text << readme.rdbuf();
  // The first code block that names the commands.
  std::smatch block;
  const std::string all = text.str();
  ASSERT_TRUE(std::regex_search(all, block, std::regex("```\n(lanternwick \\[--background\\][^`]*)```")));
  // One usage per line that starts with the program's name; indented lines go on the one before.
  std::vector<std::string> usages;
  std::istringstream lines(block[1].str());
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("lanternwick")) usages.push_back(l);
    else if (!usages.empty()) usages.back() += " " + l;
  }
  ASSERT_GE(usages.size(), 6u);
  const std::string help = squeezed(run({"--help"}).out);
  for (const auto& usage : usages) EXPECT_NE(help.find(squeezed(usage)), std::string::npos) << usage;
}

}  // namespace
}  // namespace lw::cli
