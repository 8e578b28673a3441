// `lanternwick server` and `lanternwick host` find the same configuration
// folder: whichever runs first takes over a folder of an earlier name.
#include <gtest/gtest.h>

#include <signal.h>

#include "host/config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace lw::host {
namespace {

TEST(ServerFolder, TheServerTakesOverAnEarlierSettingsFolderForTheHost) {
  lw::test::TempDir home;
  HostConfig old = fresh_host_config();
  old.id = "123456789";
  ASSERT_TRUE(save_host_config_to(home.path() / "Ostrane" / "host.json", old).ok());
  const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", home.path().string()}};

  {
    lw::test::Process server(LW_PROGRAM, {"server", "--listen", "127.0.0.1:0"}, env);
    ASSERT_FALSE(server.wait_err(std::regex("listening on")).empty()) << server.err_text();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Ostrane"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Lanternwick" / "server" / "admin_token"));
  EXPECT_EQ(load_host_config_from(home.path() / "Lanternwick" / "host.json"), old);

  lw::test::Process show(LW_PROGRAM, {"host", "--show"}, env);
  EXPECT_EQ(show.wait_exit(), 0);
  EXPECT_NE(show.out_text().find("ID: 123456789"), std::string::npos) << show.out_text();
}

}  // namespace
}  // namespace lw::host
