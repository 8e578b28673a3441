#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/installer_kind.h"
#include "app/semantic_version.h"
#include "app/window_definition.h"

using namespace lw::app;

TEST(SemanticVersion, ValidTextsParseAndPrintBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const Case cases[] = {
      {"0.6.5", 0, 6, 5, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // build metadata may have leading zeros
      {"18446744073709551615.0.10", 18446744073709551615ull, 0, 10, {}, {}},
  };
  for (const Case& c : cases) {
    auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemanticVersion, InvalidTextsAreRefused) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "1.-2.3", "a.b.c",
                           "18446744073709551616.0.0", "1.2.3-\xc3\xa9"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << '"' << text << '"';
  }
}

TEST(AppContext, IdentityWindowAndSettingsHoldTheFixedValues) {
  auto ctx = build_app_context(embedded_page_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->identity.name, "Lanternwick");
  EXPECT_EQ(ctx->identity.name, ctx->settings.product_name);
  EXPECT_EQ(to_string(ctx->identity.version), "0.6.5");
  EXPECT_EQ(to_string(ctx->identity.version), ctx->settings.version_text);
  EXPECT_TRUE(ctx->identity.authors.empty());
  EXPECT_EQ(ctx->identity.description, "Lanternwick remote desktop app (host + viewer)");
  EXPECT_EQ(ctx->identity.package_name, "ostrane-desktop");
  EXPECT_EQ(main_window_title(ctx->identity), "Lanternwick 0.6.5");
  EXPECT_EQ(ctx->settings.identifier, "app.ostrane.desktop");
  EXPECT_FALSE(ctx->settings.security.content_security_policy);
  EXPECT_FALSE(ctx->settings.security.freeze_prototype);
  EXPECT_TRUE(ctx->settings.inject_global_script);
  ASSERT_TRUE(ctx->default_icon);

  ASSERT_EQ(ctx->settings.windows.size(), 1u);
  const WindowDefinition& main = ctx->settings.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Lanternwick");  // the version comes with the shell's setup
  EXPECT_EQ(main.width, 880);
  EXPECT_EQ(main.height, 600);
  EXPECT_EQ(main.min_width, 420);
  EXPECT_EQ(main.min_height, 560);
  EXPECT_FALSE(main.max_width);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.create_at_start);
  EXPECT_FALSE(main.centered);
  EXPECT_TRUE(main.resizable && main.maximizable && main.closable && main.decorations);
}

TEST(InstallerKind, MarkersNameTheirKindOrNone) {
  const std::string prefix = "LANTERNWICK_PACKAGE_KIND";
  struct Case {
    std::string marker;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {prefix + "DEB", "deb"},          {prefix + "RPM", "rpm"},       {prefix + "APP", "appimage"},
      {prefix + "MSI", "msi"},          {prefix + "NSS", "nsis"},      {prefix + "XYZ", std::nullopt},
      {prefix + "deb", std::nullopt},   {prefix + "DE", std::nullopt}, {prefix + "DEBB", std::nullopt},
      {"LANTERNWICK_PACKAGE_KINDXDEB", std::nullopt}, {"LANTERNWICK-PACKAGE-KINDDEB", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = read_installer_kind(c.marker);
    ASSERT_EQ(kind.has_value(), c.name.has_value()) << c.marker;
    if (kind) {
      EXPECT_EQ(installer_kind_name(*kind), *c.name) << c.marker;
    }
  }
  auto own = read_installer_kind();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, InstallerKind::deb);
}
