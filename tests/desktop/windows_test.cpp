// The tray items, the approval hint and viewer windows, against a recording App.
#include "desktop/windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>

namespace lw::desktop {
namespace {

namespace wv = platform::webview;

// Records every window request; windows exist from open_window until close.
class RecordingApp : public wv::App {
 public:
  std::vector<std::string> log;
  std::vector<wv::WindowSpec> opened;
  std::vector<std::string> labels;
  std::deque<std::function<void()>> posted;
  std::optional<std::string> refuse;

  int run() override { return 0; }
  void quit(int) override {}
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  void emit(std::string event, std::string payload, std::string target) override {
    log.push_back("emit " + event + " " + payload + " to '" + target + "'");
  }
  Result<void> open_window(wv::WindowSpec spec) override {
    if (refuse) return fail(*refuse);
    labels.push_back(spec.label);
    opened.push_back(std::move(spec));
    return {};
  }
  bool has_window(std::string_view label) const override {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  std::vector<wv::WindowState> windows() const override { return {}; }
  void show(std::string_view label) override { log.push_back("show " + std::string(label)); }
  void hide(std::string_view label) override { log.push_back("hide " + std::string(label)); }
  void close(std::string_view label) override { std::erase(labels, std::string(label)); }
  void set_title(std::string_view, std::string_view) override {}
  void request_attention(std::string_view label) override { log.push_back("attention " + std::string(label)); }
  void set_tray(wv::TraySpec) override {}
};

TEST(TrayMenu, ItemsShowTheMainWindowAndQuitAsksThePageForThePassword) {
  RecordingApp app;
  app.labels = {"main"};
  on_tray_item(app, "show");
  EXPECT_EQ(app.log, (std::vector<std::string>{"show main"}));
  app.log.clear();
  on_tray_item(app, "quit");
  on_tray_item(app, "quit");
  EXPECT_EQ(app.log, (std::vector<std::string>{"show main", "emit request-quit null to ''", "show main",
                                               "emit request-quit null to ''"}));
  app.log.clear();
  for (const char* other : {"Show", "quit ", "", "hide"}) on_tray_item(app, other);
  EXPECT_TRUE(app.log.empty());
}

TEST(TrayMenu, WithoutAMainWindowNothingHappens) {
  RecordingApp app;
  on_tray_item(app, "show");
  on_tray_item(app, "quit");
  bring_main_forward(app);
  EXPECT_TRUE(app.log.empty());
}

TEST(TrayMenu, SpecNamesItsItemsAndTooltip) {
  std::string chosen;
  auto spec = tray_spec({}, [&](const std::string& id) { chosen = id; });
  EXPECT_EQ(spec.tooltip, "Lanternwick — available for connections");
  ASSERT_EQ(spec.items.size(), 2u);
  EXPECT_EQ(spec.items[0].id, "show");
  EXPECT_EQ(spec.items[0].label, "Open Lanternwick");
  EXPECT_EQ(spec.items[1].id, "quit");
  EXPECT_EQ(spec.items[1].label, "Quit Lanternwick…");
  spec.on_item("quit");
  EXPECT_EQ(chosen, "quit");
}

TEST(Approval, BringsTheMainWindowForwardWithTheUrgencyHint) {
  RecordingApp app;
  app.labels = {"main"};
  bring_main_forward(app);
  bring_main_forward(app);
  EXPECT_EQ(app.log, (std::vector<std::string>{"show main", "attention main", "show main", "attention main"}));
}

TEST(EmbedSettings, WrittenCompactInKeyOrderAndSafeForAnyText) {
  EXPECT_EQ(embed_settings_json({"123456789", true, std::nullopt}),
            R"({"embedded":true,"id":"123456789","p2p":true,"server":null})");
  EXPECT_EQ(embed_settings_script({"42", false, "http://10.1.2.3:21118"}),
            R"(window.__OSTRANE__ = {"embedded":true,"id":"42","p2p":false,"server":"http://10.1.2.3:21118"};)");
  // Texts from a LAN answer stay data: quotes, script ends and bad UTF-8 cannot break out.
  const std::string hostile = "\"};alert(1);//</script>\n\xff";
  const std::string script = embed_settings_script({hostile, false, hostile});
  const std::string prefix = "window.__OSTRANE__ = ";
  ASSERT_EQ(script.rfind(prefix, 0), 0u);
  ASSERT_EQ(script.back(), ';');
  auto back = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  EXPECT_EQ(back["id"], "\"};alert(1);//</script>\n\xEF\xBF\xBD");
  EXPECT_EQ(back["server"], back["id"]);
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

TEST(ViewerWindows, LabelsComeFromACounterThatOnlyGoesUp) {
  RecordingApp app;
  app.labels = {"main"};
  ViewerWindows viewers;
  EXPECT_EQ(*viewers.open(app, {"123456789", true, std::nullopt}), "remote-123456789-1");
  EXPECT_EQ(*viewers.open(app, {"123456789", true, std::nullopt}), "remote-123456789-2");
  app.close("remote-123456789-1");
  EXPECT_EQ(*viewers.open(app, {"123456789", true, std::nullopt}), "remote-123456789-3");
  app.labels.push_back("remote-555555-4");  // a label already taken is passed over
  EXPECT_EQ(*viewers.open(app, {"555555", false, "http://10.0.0.5:21118"}), "remote-555555-5");

  const auto& spec = app.opened.back();
  EXPECT_EQ(spec.page, "viewer.html");
  EXPECT_EQ(spec.title, "Lanternwick — 555555");
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 800);
  EXPECT_FALSE(spec.hide_on_close);
  EXPECT_EQ(spec.init_scripts,
            (std::vector<std::string>{R"(window.__OSTRANE__ = {"embedded":true,"id":"555555","p2p":false,"server":"http://10.0.0.5:21118"};)"}));
}

TEST(ViewerWindows, ARefusedWindowGivesTheLayersTextAndItsNumberIsNotReused) {
  RecordingApp app;
  ViewerWindows viewers;
  app.refuse = "a window labelled remote-7-1 already exists";
  auto refused = viewers.open(app, {"7", true, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a window labelled remote-7-1 already exists");
  app.refuse.reset();
  EXPECT_EQ(*viewers.open(app, {"7", true, std::nullopt}), "remote-7-2");
}

TEST(ViewerWindows, SizeFitsASmallScreen) {
  struct Case {
    std::optional<Size> screen;
    int width, height;
  };
  for (const Case& c : {Case{std::nullopt, 1280, 800}, Case{Size{1920, 1080}, 1280, 800}, Case{Size{1366, 768}, 1105, 691},
                        Case{Size{800, 600}, 720, 450}, Case{Size{0, 0}, 1280, 800}}) {
    const Size got = viewer_window_size(c.screen);
    EXPECT_EQ(got.width, c.width) << (c.screen ? c.screen->width : -1);
    EXPECT_EQ(got.height, c.height) << (c.screen ? c.screen->width : -1);
  }
  RecordingApp app;
  ViewerWindows viewers([] { return std::optional<Size>(Size{1366, 768}); });
  ASSERT_TRUE(viewers.open(app, {"123456", true, std::nullopt}));
  EXPECT_EQ(app.opened.back().width, 1105);
  EXPECT_EQ(app.opened.back().height, 691);
}

TEST(ViewerWindows, OpenLaterOpensOnTheUiThreadAndAnswersThere) {
  RecordingApp app;
  ViewerWindows viewers;
  std::optional<Result<std::string>> answer;
  viewers.open_later(app, {"123456", true, std::nullopt}, [&](Result<std::string> r) { answer = std::move(r); });
  EXPECT_TRUE(app.opened.empty());
  ASSERT_EQ(app.posted.size(), 1u);
  app.posted.front()();
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value(), "remote-123456-1");
  EXPECT_EQ(app.opened.size(), 1u);
}

}  // namespace
}  // namespace lw::desktop
