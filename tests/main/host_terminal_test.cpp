// `lanternwick host` on a terminal, at a server that sends what it likes: the
// terminal shows only printable text, one line per status, a few a second,
// and the host keeps a bounded number of sign-ins in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/log.h"
#include "core/utf8.h"
#include "host/admission.h"
#include "host/config.h"
#include "host/credentials.h"
#include "platform/files.h"
#include "protocol/codec.h"
#include "protocol/hashes.h"
#include "support/sanitizers.h"
#include "support/server/host_stand_in.h"
#include "support/temp_dir.h"
#include "support/terminal_job.h"
#include "support/wait_for.h"

namespace lw::host {
namespace {

namespace sth = protocol::server_to_host;
using namespace std::chrono_literals;
using lw::test::HostStandIn;
using nlohmann::json;

constexpr std::size_t kMiB = 1u << 20;
constexpr const char* kPassword = "a permanent one";
// Escapes that set the title, the colours and clear the screen, the C1 form
// of one, and a line end that forges a status line after them.
const std::string kForged =
    "\x1b]0;owned\x07\x1b[35;45m\x1b[2J\xc2\x9b"
    "31m\r\nStatus: session 9 started for 10.0.0.1";

std::string message(const protocol::ServerToHost& m) { return protocol::encode(m); }

// A /proc/<pid>/status figure in bytes ("VmRSS").
std::size_t proc_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

// What the terminal shows that it would take as a command: a control byte
// other than its own line end ("\r\n"), or a C1 control in UTF-8. The log's
// own colours (on a terminal that says it has them) are the program's.
std::vector<std::string> commands_in(std::string shown) {
  shown = std::regex_replace(shown, std::regex("\x1b\\[(3[1-7]|1|41)?m"), "");
  shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
  std::vector<std::string> found;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto b = static_cast<unsigned char>(shown[i]);
    const bool c1 = b == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(shown[i + 1]) <= 0x9f;
    if ((b < 0x20 && b != '\n') || b == 0x7f || c1) {
      const std::size_t from = shown.rfind('\n', i) == std::string::npos ? 0 : shown.rfind('\n', i) + 1;
      found.push_back(lw::printable(shown.substr(from, std::min<std::size_t>(120, shown.size() - from))));
    }
  }
  return found;
}

// The host's newest text of kind `t` for `sid`; null JSON when none came.
json from_host(const HostStandIn& server, const std::string& t, std::uint32_t sid) {
  return server.wait_message(
      [&](const json& m) { return m.is_object() && m.value("t", "") == t && m.value("sid", 0u) == sid; });
}

class HostTerminal : public ::testing::Test {
 protected:
  std::filesystem::path config_file() const { return home.path() / "Lanternwick" / "host.json"; }
  // Settings that reach the stand-in and start nothing else; a permanent
  // password lets a viewer in at once.
  void store_for(const HostStandIn& server) const {
    HostConfig c = fresh_host_config();
    c.server = "http://127.0.0.1:" + std::to_string(server.port());
    c.direct_path = false;
    c.permanent = make_credentials(kPassword).value();
    ASSERT_TRUE(save_host_config_to(config_file(), c).ok());
  }
  std::map<std::string, std::string> environment() const {
    const std::filesystem::path run_dir = home.path() / "run";
    std::filesystem::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0700);
    return {{"XDG_CONFIG_HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", run_dir.string()},
            {"DISPLAY", ""},
            {"TERM", "dumb"},
            {"OSTRANE_TEST_PATTERN", "1"}};
  }

  lw::test::TempDir home;
};

// A refusal, an id, an error and a viewer's address that hold escapes and a
// forged line: each reaches the terminal escaped on its own line (the address
// cut to an address's length), and the id is neither shown nor saved; the
// host registers again and goes on.
TEST_F(HostTerminal, TextsFromTheServerAreShownEscapedOnALineEach) {
  const std::string forged_id = "12" + kForged;
  const std::string forged_ip = "10.0.0.1" + kForged;
  HostStandIn server([&](int n) -> HostStandIn::Answer {
    if (n == 1) return {{message(sth::Error{"Refused" + kForged})}, true};
    if (n == 2) return {{message(sth::Registered{forged_id})}, true};
    return {{message(sth::Registered{"123456789"}), message(sth::Error{"Failed" + kForged}),
             message(sth::Incoming{7, forged_ip})}};
  });
  ASSERT_NO_FATAL_FAILURE(store_for(server));
  lw::test::TerminalJob host(LW_PROGRAM, {"host"}, environment(), {});
  const bool shown = !host.wait_line(std::regex("is signing in \\(session 7\\)$")).empty();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0);
  ASSERT_TRUE(shown) << host.shown();

  const auto commands = commands_in(host.shown());
  EXPECT_TRUE(commands.empty()) << commands.size() << " lines hold a command to the terminal, the first: "
                                << commands.front();
  const std::string lines[] = {"Status: disconnected: Refused" + lw::printable(kForged),
                               "Status: disconnected: the server gave an id that is not 6 to 12 digits",
                               "Error: Failed" + lw::printable(kForged),
                               "Status: viewer " + lw::printable(utf8::truncate_bytes(forged_ip, kAddressMaxBytes)) +
                                   " is signing in (session 7)",
                               "ID: 123456789"};
  std::vector<std::string> missing;
  for (const auto& line : lines) {
    if (host.shown().find("\n" + line + "\r\n") == std::string::npos) missing.push_back(line);
  }
  EXPECT_FALSE(std::regex_search(host.shown(), std::regex("(^|\n)Status: session 9 started")));
  EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, the first: " << missing.front() << "\nin\n"
                               << lw::printable(host.shown());
  // The id is taken nowhere: not saved, so never sent back.
  const auto sent_back = [&](const json& m) { return m.is_object() && m.value("id", json()) == forged_id; };
  EXPECT_TRUE(server.wait_message(sent_back, 0ms).is_null()) << "a register named the id";
  EXPECT_EQ(load_host_config_from(config_file()).id, "123456789");
  const auto saved = platform::read_file(config_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("session 9"), std::string::npos) << *saved;
}

// 200,000 viewers signing in and 60 whose address is 15 MB long: the terminal
// shows a few lines a second and says how many it left out, the host holds
// no more than a bounded number of sign-ins, and a real viewer still gets in.
TEST_F(HostTerminal, AFloodOfSignInsIsHeldAndShownWithinBounds) {
  // The sanitizer build reads and answers them many times slower, the 15 MB
  // ones most of all: it runs a hundredth and a tenth of them, each path
  // still taken; what the terminal shows of the whole flood, and what the
  // host holds, are bounded in the normal build.
  constexpr bool kSlow = lw::test::kAddressSanitizer;
  constexpr std::size_t kShort = kSlow ? 2'000 : 200'000, kLong = kSlow ? 6 : 60;
  HostStandIn server([](int) -> HostStandIn::Answer { return {{message(sth::Registered{"123456789"})}}; });
  ASSERT_NO_FATAL_FAILURE(store_for(server));
  lw::test::TerminalJob host(LW_PROGRAM, {"host"}, environment(), {});
  ASSERT_FALSE(host.wait_line(std::regex("^Status: ready$")).empty()) << host.shown();
  const std::size_t before = proc_bytes(host.pid(), "VmRSS");
  // Past this the terminal has shown too much already: the test ends.
  constexpr std::size_t kShownCap = 8 * kMiB;
  // Waits for `n` challenges in all for as long as the host keeps answering:
  // a busy machine takes its time, a host that stopped ends the wait.
  auto answered = [&](std::size_t n) {
    std::size_t seen = 0;
    auto moved = std::chrono::steady_clock::now();
    host.read_until(
        [&] {
          if (const std::size_t now = server.count("challenge"); now != seen) {
            seen = now;
            moved = std::chrono::steady_clock::now();
          }
          return seen >= n || host.shown().size() > kShownCap ||
                 std::chrono::steady_clock::now() - moved > lw::test::kPatience;
        },
        std::chrono::hours(1));
    return seen >= n && host.shown().size() <= kShownCap;
  };

  server.send_each(kShort, [](std::size_t i) {
    char ip[64];
    std::snprintf(ip, sizeof ip, "2001:db8:85a3:1234:5678:8a2e:%zx:%zx", i >> 16, i & 0xffff);
    return message(sth::Incoming{static_cast<std::uint32_t>(1000 + i), ip});
  });
  ASSERT_TRUE(answered(kShort)) << server.count("challenge") << " of " << kShort << " answered, "
                                << host.shown().size() << " bytes shown";
  EXPECT_LE(host.shown().size(), 2 * kMiB);

  server.send_each(kLong, [](std::size_t i) {
    return message(sth::Incoming{static_cast<std::uint32_t>(500'000 + i), std::string(15'000'000, '7')});
  });
  ASSERT_TRUE(answered(kShort + kLong)) << server.count("challenge") << " of " << kShort + kLong << " answered, "
                                        << host.shown().size() << " bytes shown";
  // What the host holds once they are answered: the sign-ins it keeps, and
  // what the allocator keeps of the messages it read (a few at 15 MB).
  // (AddressSanitizer keeps freed memory in quarantine: normal build only.)
  if (!lw::test::kAddressSanitizer) {
    auto rss = [&] { return proc_bytes(host.pid(), "VmRSS"); };
    EXPECT_TRUE(host.read_until([&] { return rss() < before + 100 * kMiB; }, 5s))
        << rss() / kMiB << " MiB, " << before / kMiB << " MiB before";
  }

  server.send(message(sth::Incoming{42, "192.0.2.7"}));
  const json challenge = from_host(server, "challenge", 42);
  ASSERT_TRUE(challenge.is_object()) << "no challenge for the real viewer";
  const std::string secret = protocol::password_secret(challenge.value("salt", ""), kPassword);
  server.send(message(sth::Auth{42, protocol::viewer_proof(secret, challenge.value("nonce", "")), std::nullopt}));
  EXPECT_TRUE(from_host(server, "accept", 42).is_object()) << "the real viewer was not let in";

  EXPECT_FALSE(host.wait_line(std::regex("^Status: \\(\\d+ more lines left out\\)$")).empty());
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_LE(host.shown().size(), 2 * kMiB);
  const auto commands = commands_in(host.shown());
  EXPECT_TRUE(commands.empty()) << commands.front();
}

}  // namespace
}  // namespace lw::host
