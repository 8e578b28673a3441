// The second factor's key as a QR code in a PNG image, for the settings page.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::desktop {

// A greyscale PNG of `text`'s QR code: 6 pixels a module, a 4-module light
// border. The error is "Could not generate setup QR code".
Result<std::string> qr_png(std::string_view text);

}  // namespace lw::desktop
