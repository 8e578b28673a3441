#include <gtest/gtest.h>

#include "app/access.h"

using namespace lw::app;

TEST(LabelPattern, GlobsMatchWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},           {"main", "Main", false},          {"main", "main2", false},
      {"main", "", false},              {"remote-*", "remote-", true},    {"remote-*", "remote-123456789-1", true},
      {"remote-*", "remote", false},    {"remote-*", "Remote-1", false},  {"remote-*", "xremote-1", false},
      {"*", "", true},                  {"*", "anything", true},          {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},       {"a*b*c", "aXbYc-", false},       {"*-1", "remote-1-1", true},
      {"re?ote", "remote", false},      {"re?ote", "re?ote", true},       {"[m]ain", "main", false},
  };
  for (const Case& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
  EXPECT_FALSE(LabelPattern::compile(""));
}

TEST(AccessAuthority, GrantsByLabelOriginAndKind) {
  auto authority = make_access_authority();
  ASSERT_TRUE(authority) << authority.error();
  const RequestOrigin local{true, "lanternwick://app/index.html"};
  const RequestOrigin remote{false, "http://127.0.0.1:8080/"};
  struct Case {
    const char* command;
    CommandKind kind;
    const char* label;
    const RequestOrigin* origin;
    bool allowed;
  };
  const Case cases[] = {
      // Granted built-ins: windows "main" and "remote-*", local pages.
      {"window.inner_size", CommandKind::builtin, "main", &local, true},
      {"window.inner_size", CommandKind::builtin, "remote-123456789-1", &local, true},
      {"event.listen", CommandKind::builtin, "remote-", &local, true},
      {"event.listen", CommandKind::builtin, "Main", &local, false},
      {"event.listen", CommandKind::builtin, "remote", &local, false},
      {"event.listen", CommandKind::builtin, "viewer", &local, false},
      {"event.listen", CommandKind::builtin, "main", &remote, false},
      {"window.inner_size", CommandKind::builtin, "remote-1-1", &remote, false},
      // Built-ins outside the grant are refused everywhere.
      {"window.set_title", CommandKind::builtin, "main", &local, false},
      {"window.start_dragging", CommandKind::builtin, "main", &local, false},
      {"app.exit", CommandKind::builtin, "main", &local, false},
      {"test.inspect", CommandKind::builtin, "main", &local, false},
      // The program's own commands: any local window, no remote page.
      {"get_info", CommandKind::own, "main", &local, true},
      {"get_info", CommandKind::own, "anything-at-all", &local, true},
      {"get_info", CommandKind::own, "main", &remote, false},
  };
  for (const Case& c : cases) {
    auto verdict = authority->check(c.command, c.kind, c.label, *c.origin);
    EXPECT_EQ(verdict.ok(), c.allowed) << c.command << " from " << c.label;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(AccessAuthority, EveryGrantNamesMainAndRemoteForLocalPages) {
  auto authority = make_access_authority();
  ASSERT_TRUE(authority);
  ASSERT_EQ(authority->allowed().size(), granted_builtin_commands().size());
  for (const auto& [name, grants] : authority->allowed()) {
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].local_only);
    ASSERT_EQ(grants[0].windows.size(), 2u);
    EXPECT_EQ(grants[0].windows[0].source(), "main");
    EXPECT_EQ(grants[0].windows[1].source(), "remote-*");
  }
}
