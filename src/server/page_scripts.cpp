/*
 * Finds an embedded script by exact path with a linear scan, and picks its Content-Type from
 * whether it ends in /LICENSE.
 */
#include "server/pages.h"

namespace lw::server {

const PageFile* page_script(std::string_view path) {
  for (const PageFile& file : page_scripts())
    if (file.key == path) return &file;
  return nullptr;
}

std::string_view page_script_type(const PageFile& file) {
  return file.key.ends_with("/LICENSE") ? "text/plain; charset=utf-8" : "text/javascript; charset=utf-8";
}

}  // namespace lw::server
