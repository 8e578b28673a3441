#include "app/app_context.h"

namespace lw::app {

Result<AppContext> build_app_context(PageAssetStore pages) {
  AppSettings settings = make_app_settings();
  std::optional<IconImage> icon = load_app_icon();
  auto identity = make_identity();
  if (!identity) return std::move(identity).take_error();
  auto authority = make_access_authority();
  if (!authority) return std::move(authority).take_error();
  return AppContext{std::move(settings), std::move(*identity), std::move(icon), std::move(*authority), pages, {}};
}

}  // namespace lw::app
