#include "core/save_report.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace lw {
namespace {

struct Logged {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>("save_report_test", sink);
  std::vector<std::string> lines() { return sink->last_formatted(); }
};

TEST(SaveReport, SaysAFailureOnceAndWhenWritingWorksAgain) {
  Logged logged;
  SaveReport report(logged.log, "hosts.json");
  report.succeeded();  // nothing to say while it works
  EXPECT_TRUE(logged.lines().empty());

  for (int i = 0; i < 5; ++i) report.failed("No space left on device");
  EXPECT_TRUE(report.failing());
  ASSERT_EQ(logged.lines().size(), 1u);
  EXPECT_NE(logged.lines()[0].find("could not write hosts.json: No space left on device"), std::string::npos);

  report.failed("Read-only file system");  // a new reason is news
  ASSERT_EQ(logged.lines().size(), 2u);

  report.succeeded();
  report.succeeded();
  EXPECT_FALSE(report.failing());
  ASSERT_EQ(logged.lines().size(), 3u);
  EXPECT_NE(logged.lines()[2].find("writing hosts.json works again (6 failed attempts before)"), std::string::npos);

  report.failed("No space left on device");  // a new streak is said again
  EXPECT_EQ(logged.lines().size(), 4u);
}

}  // namespace
}  // namespace lw
