// `lanternwick server` as a process: its start line, its stop on a signal and
// its one-sentence errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/process.h"
#include "support/server/http_client.h"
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

}  // namespace
