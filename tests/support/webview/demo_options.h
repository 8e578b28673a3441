// Options of the test programs on the webview layer: automation from
// --automation or LANTERNWICK_AUTOMATION=1, storage below --data DIR, the given
// pages under the application's origin, the real access authority and the icon.
#pragma once

#include <string>

#include "app/page_assets.h"
#include "core/result.h"
#include "platform/webview.h"

namespace lw::test {

Result<platform::webview::Options> demo_options(int argc, char** argv, std::string identifier,
                                                app::PageAssetStore pages);

}  // namespace lw::test
