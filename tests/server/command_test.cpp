// `lanternwick server` as a process: its start line, its stop on a signal, its
// one-sentence errors and its one data folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/server/http_client.h"
#include "support/server/peers.h"
#include "support/temp_dir.h"

namespace {

// `lanternwick server ARGS`, its output on pipes.
struct Program : lw::test::Process {
  explicit Program(std::vector<std::string> args) : Process(LW_PROGRAM, with_command(std::move(args))) {}
  static std::vector<std::string> with_command(std::vector<std::string> args) {
    args.insert(args.begin(), "server");
    return args;
  }
};

TEST(ServerCommand, StartsOnAnEphemeralPortAndStopsOnASignal) {
  lw::test::TempDir dir;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Program p({"--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string()});
    auto m = p.wait_err(std::regex("Lanternwick server listening on http://127\\.0\\.0\\.1:(\\d+)"));
    ASSERT_FALSE(m.empty()) << "no start line: " << p.err_text();
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    ASSERT_NE(port, 0);
    auto admin = p.wait_err(
        std::regex("Admin panel: http://127\\.0\\.0\\.1:\\d+/admin  \\(token in the admin_token file .*admin_token; "
                   "OSTRANE_ADMIN_TOKEN replaces it\\)"));
    EXPECT_FALSE(admin.empty()) << p.err_text();
    std::ifstream token_file(dir.path() / "data" / "admin_token");
    std::string token;
    token_file >> token;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(p.err_text().find(token), std::string::npos) << "the token must not be logged";
    EXPECT_EQ(lw::test::http_request(port, "GET", "/healthz").body, "ok");

    // The busy address is refused by a second instance.
    Program second({"--listen", "127.0.0.1:" + std::to_string(port), "--data", (dir.path() / "other").string()});
    EXPECT_EQ(second.wait_exit(), 1);
    const auto& err = second.err_text();
    EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;

    p.signal(sig);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

TEST(ServerCommand, UnusableDataFolderAndBadArguments) {
  lw::test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Program bad_data({"--listen", "127.0.0.1:0", "--data", (dir.path() / "file" / "sub").string()});
  EXPECT_EQ(bad_data.wait_exit(), 1);
  const auto& err = bad_data.err_text();
  EXPECT_NE(err.find("lanternwick server: cannot create folder"), std::string::npos) << err;
  EXPECT_EQ(err.find("listening"), std::string::npos) << err;

  Program bad_listen({"--listen", "nowhere"});  // a malformed address refuses the line
  EXPECT_EQ(bad_listen.wait_exit(), 2);
  Program bad_flag({"--bogus"});
  EXPECT_EQ(bad_flag.wait_exit(), 2);
}

// A server on the data folder that another one uses would write its own table
// of known hosts over the other's (and cut into its audit log): it ends at
// once, naming the other, which serves on. One given a folder of its own with
// --data runs beside it. The next server on the folder comes in as soon as the
// first has let it go, and finds everything the first wrote.
TEST(ServerCommand, OneServerPerDataFolder) {
  using namespace std::chrono;
  lw::test::TempDir home;
  const auto folder = home.path() / "Lanternwick" / "server";
  auto start = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"server", "--listen", "127.0.0.1:0"});
    return std::make_unique<lw::test::Process>(
        LW_PROGRAM, args, std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home.path().string()}});
  };
  // Either it listens, or it says the folder is in use.
  const std::regex started(
      "listening on http://127\\.0\\.0\\.1:(\\d+)|"
      "^lanternwick server: another server is running with the data folder (.*) \\(process (\\d+): (.*)\\); one "
      "server runs per data folder: stop that one first, or give this one another with --data DIR\\.$");
  const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)");

  auto first = start({});
  auto m = first->wait_err(listening);
  ASSERT_FALSE(m.empty()) << first->err_text();
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  const auto asked = steady_clock::now();
  auto second = start({});
  m = second->wait_err(started);
  ASSERT_FALSE(m.empty()) << second->err_text();
  // Each server that runs gets a host.
  auto host = lw::test::TestHost::connect(port);
  std::set<std::string> registered{host.id};
  if (m[1].matched) {
    ADD_FAILURE() << "a second server started on the folder in use";
    auto second_host = lw::test::TestHost::connect(static_cast<std::uint16_t>(std::stoi(m[1])));
    registered.insert(second_host.id);
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait_exit(), 0);
  } else {
    EXPECT_EQ(m[2].str(), folder.string());
    EXPECT_EQ(m[3].str(), std::to_string(first->pid()));
    EXPECT_EQ(m[4].str(), "lanternwick server --listen 127.0.0.1:0");
    EXPECT_EQ(second->wait_exit(), 1);
    std::printf("second server on the folder: exit 1 after %lld ms\n",
                static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - asked).count()));
    EXPECT_EQ(second->err_text().find("listening"), std::string::npos) << second->err_text();
  }
  EXPECT_EQ(lw::test::http_request(port, "GET", "/healthz").body, "ok") << "the first serves on";

  {
    auto beside = start({"--data", (home.path() / "elsewhere").string()});
    auto b = beside->wait_err(listening);
    ASSERT_FALSE(b.empty()) << beside->err_text();
    auto other = lw::test::TestHost::connect(static_cast<std::uint16_t>(std::stoi(b[1])));
    EXPECT_FALSE(other.id.empty());
    beside->signal(SIGTERM);
    EXPECT_EQ(beside->wait_exit(), 0) << beside->err_text();
  }

  // The host is still connected: its host_offline is the first's last write.
  first->signal(SIGTERM);
  std::unique_ptr<lw::test::Process> next;
  std::uint16_t next_port = 0;
  int refused = 0;
  for (const auto until = steady_clock::now() + seconds(20); !next_port && steady_clock::now() < until;) {
    next = start({});
    auto n = next->wait_err(started, seconds(10));
    if (!n.empty() && n[1].matched) {
      next_port = static_cast<std::uint16_t>(std::stoi(n[1]));
    } else {
      ++refused;
      next->wait_exit();
    }
  }
  ASSERT_NE(next_port, 0) << "no server came in after the first";
  EXPECT_EQ(first->wait_exit(), 0) << first->err_text();

  std::string token;
  std::ifstream(folder / "admin_token") >> token;
  auto listed = lw::test::http_request(next_port, "GET", "/api/hosts", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::set<std::string> known;
  for (const auto& h : nlohmann::json::parse(listed.body)) known.insert(h.value("id", ""));
  std::printf("hosts told 'registered': %zu; in hosts.json after the stop: %zu (next server refused %d times)\n",
              registered.size(), known.size(), refused);
  EXPECT_EQ(known, registered);
  std::ifstream audit(folder / "audit.log");
  std::string line, last;
  while (std::getline(audit, line)) last = line;
  auto entry = nlohmann::json::parse(last, nullptr, false);
  EXPECT_EQ(entry.value("event", ""), "host_offline") << last;
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait_exit(), 0) << next->err_text();
}

}  // namespace
