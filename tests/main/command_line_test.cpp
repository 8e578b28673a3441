// The program's command line as a user meets it: every command describes its
// options, a malformed line is refused at once and says why, and the desktop
// takes switches it does not know in its stride.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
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

// Runs the program in a home of its own, without a display, so that a line it
// wrongly took for a start of the desktop or the host touches nothing real.
Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  static const lw::test::TempDir home;
  for (const auto& [k, v] : std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                               {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                                                               {"DISPLAY", ""},
                                                               {"SPDLOG_LEVEL", "off"}})
    env.emplace(k, v);
  lw::test::Process p(LW_PROGRAM, args, env);
  p.close_stdin();
  Outcome r;
  r.code = p.wait_exit();
  r.out = p.out_text();
  r.err = p.err_text();
  return r;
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
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    for (const auto& name : c.named) EXPECT_NE(r.out.find(name), std::string::npos) << c.args[0] << " lacks " << name;
  }
}

TEST(CommandLine, MalformedLinesAreRefusedAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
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
      {{"wake", "not-a-mac"}, 1, std::string(net::kBadMacText)},
      {{"hots"}, 2, "unknown command 'hots'"},
      {{"help", "hots"}, 2, "no command 'hots'"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    const std::string line = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.code, c.code) << line << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << line << ": " << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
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
