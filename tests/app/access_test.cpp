#include <gtest/gtest.h>

#include <optional>
#include <string_view>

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
      {"window.is_visible", CommandKind::builtin, "remote-", &local, true},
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
    if (name.starts_with("event.")) continue;  // held to a window's own events below
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].local_only);
    ASSERT_EQ(grants[0].windows.size(), 2u);
    EXPECT_EQ(grants[0].windows[0].source(), "main");
    EXPECT_EQ(grants[0].windows[1].source(), "remote-*");
  }
}

// A remote window's page must not reach the main window through events: it may
// listen only to what is addressed to its own window and emit only there.
TEST(AccessAuthority, RemoteWindowsKeepToTheirOwnEvents) {
  auto authority = make_access_authority();
  ASSERT_TRUE(authority) << authority.error();
  const RequestOrigin local{true, "lanternwick://app/viewer.html"};
  const char* remote = "remote-123456789-1";
  struct Case {
    const char* command;
    const char* label;
    std::optional<std::string_view> target;  // none: all windows (emit, listen without a target)
    bool allowed;
  };
  const Case cases[] = {
      {"event.emit", "main", std::nullopt, true},
      {"event.emit_to", "main", remote, true},
      {"event.listen", "main", std::nullopt, true},
      {"event.listen", "main", remote, true},
      {"event.listen", remote, remote, true},
      {"event.unlisten", remote, remote, true},
      {"event.emit_to", remote, remote, true},
      {"event.emit", remote, std::nullopt, false},
      {"event.emit", remote, remote, false},
      {"event.emit_to", remote, "main", false},
      {"event.emit_to", remote, "remote-123456789-2", false},
      {"event.emit_to", remote, std::nullopt, false},
      {"event.listen", remote, std::nullopt, false},
      {"event.listen", remote, "main", false},
      {"event.listen", remote, "remote-123456789-2", false},
      {"event.unlisten", remote, std::nullopt, false},
      {"window.inner_size", remote, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto verdict = authority->check(c.command, CommandKind::builtin, c.label, local, c.target);
    EXPECT_EQ(verdict.ok(), c.allowed) << c.command << " from " << c.label << " for " << c.target.value_or("all");
    if (!verdict) {
      EXPECT_EQ(verdict.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}
