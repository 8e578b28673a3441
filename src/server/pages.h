// The pages the server serves, embedded into the program at build time from
// ui/, and the program's icon as the pages' favicon.
#pragma once

#include <string_view>

namespace lw::server {

std::string_view viewer_page_html();
std::string_view admin_page_html();
std::string_view favicon_png();

}  // namespace lw::server
