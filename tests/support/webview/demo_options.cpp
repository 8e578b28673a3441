#include "support/webview/demo_options.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/access.h"
#include "app/app_icon.h"

namespace lw::test {

namespace wv = platform::webview;

Result<wv::Options> demo_options(int argc, char** argv, std::string identifier, app::PageAssetStore pages) {
  auto authority = app::make_access_authority();
  if (!authority) return std::move(authority).take_error();
  auto shared = std::make_shared<app::AccessAuthority>(std::move(*authority));

  wv::Options options;
  options.info = {"Lanternwick", "0.6.5", std::move(identifier), "deb"};
  if (const char* env = std::getenv("LANTERNWICK_AUTOMATION")) options.automation = std::strcmp(env, "1") == 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      const std::string dir = argv[++i];
      options.data_dir = dir + "/data";
      options.cache_dir = dir + "/cache";
    }
  }
  options.pages = [pages](std::string_view path) -> Result<wv::Page> {
    auto page = app::serve_page(pages, path);
    if (!page) return std::move(page).take_error();
    return wv::Page{std::move(page->body), std::string(page->mime_type)};
  };
  options.gate = [shared](std::string_view command, bool builtin, const wv::Caller& caller,
                          std::optional<std::string_view> event_target) {
    return shared->check(command, builtin ? app::CommandKind::builtin : app::CommandKind::own, caller.window_label,
                         {caller.local, caller.page_url}, event_target);
  };
  if (auto icon = app::load_app_icon(64, 64)) options.icon = wv::RgbaImage{icon->pixels, icon->width, icon->height};
  return options;
}

}  // namespace lw::test
