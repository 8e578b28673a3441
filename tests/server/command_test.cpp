// `lanternwick server` as a process: its start line, its stop on a signal and
// its one-sentence errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/server/http_client.h"
#include "support/server/server_process.h"
#include "support/temp_dir.h"

namespace {

// The program with its standard error on a pipe.
struct Program : lw::test::ServerProcess {
  explicit Program(std::vector<std::string> args) : ServerProcess(LW_PROGRAM, std::move(args)) {}
};

TEST(ServerCommand, StartsOnAnEphemeralPortAndStopsOnASignal) {
  lw::test::TempDir dir;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Program p({"--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string()});
    std::string line;
    auto m = p.wait_line(std::regex("Lanternwick server listening on http://127\\.0\\.0\\.1:(\\d+)"), line);
    ASSERT_FALSE(m.empty()) << "no start line";
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    ASSERT_NE(port, 0);
    auto admin = p.wait_line(
        std::regex("Admin panel: http://127\\.0\\.0\\.1:\\d+/admin  \\(token in the admin_token file .*admin_token; "
                   "OSTRANE_ADMIN_TOKEN replaces it\\)"),
        line);
    EXPECT_FALSE(admin.empty());
    std::ifstream token_file(dir.path() / "data" / "admin_token");
    std::string token;
    token_file >> token;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(line.find(token), std::string::npos) << "the token must not be logged";
    EXPECT_EQ(lw::test::http_request(port, "GET", "/healthz").body, "ok");

    // The busy address is refused by a second instance.
    Program second({"--listen", "127.0.0.1:" + std::to_string(port), "--data", (dir.path() / "other").string()});
    EXPECT_EQ(second.wait_exit(), 1);
    auto err = second.rest();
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
  auto err = bad_data.rest();
  EXPECT_NE(err.find("lanternwick server: cannot create folder"), std::string::npos) << err;
  EXPECT_EQ(err.find("listening"), std::string::npos) << err;

  Program bad_listen({"--listen", "nowhere"});  // a malformed address refuses the line
  EXPECT_EQ(bad_listen.wait_exit(), 2);
  Program bad_flag({"--bogus"});
  EXPECT_EQ(bad_flag.wait_exit(), 2);
}

}  // namespace
