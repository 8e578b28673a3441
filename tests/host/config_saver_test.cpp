// The host's saver killed at random moments: host.json stays whole and at
// most one temp file is ever left beside it.
#include "host/config_saver.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/kill_while_saving.h"
#include "support/temp_dir.h"

namespace lw::host {
namespace {

TEST(ConfigSaverKilled, FileStaysWholeAndOneTempFileAtMostIsLeft) {
  test::TempDir dir;
  const auto file = dir.path() / "host.json";
  ASSERT_TRUE(save_host_config_to(file, fresh_host_config()));
  int most_left = 0;
  const int rounds = test::kill_while_saving(LW_SAVE_LOOP, "host", dir.path(), [&] {
    auto text = platform::read_file(file);
    ASSERT_TRUE(text) << text.error();
    auto parsed = parse_host_config(*text);
    EXPECT_TRUE(parsed) << parsed.error();
    most_left = std::max(most_left, test::count_named(dir.path(), ".host.json.tmp"));
  });
  EXPECT_GE(rounds, 20);
  EXPECT_LE(most_left, 1);
}

}  // namespace
}  // namespace lw::host
