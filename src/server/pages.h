// The pages the server serves, embedded into the program at build time from
// ui/, the scripts the viewer page loads, and the program's icon as the pages'
// favicon.
#pragma once

#include <span>
#include <string_view>

namespace lw::server {

std::string_view viewer_page_html();
std::string_view admin_page_html();
std::string_view favicon_png();

// A file served as it is stored: its path and its bytes.
struct PageFile {
  std::string_view key;
  std::string_view bytes;
};

// The viewer page's sign-in script and the libraries under it, with their
// licence ("/sign-in.js", "/vendor/noble-curves/nist.js", …).
std::span<const PageFile> page_scripts();

// The script served at exactly `path`; null when there is none.
const PageFile* page_script(std::string_view path);

// Its Content-Type: JavaScript, or plain text for a licence.
std::string_view page_script_type(const PageFile& file);

}  // namespace lw::server
