// The program's own pages, Brotli-compressed into the program when it is built,
// and the rules by which a page name or an address path finds one of them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::app {

// One stored page: its key ("/index.html") and its complete Brotli stream.
struct StoredPage {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

// Read-only and lock-free: every lookup decodes into a buffer of its own.
class PageAssetStore {
 public:
  explicit PageAssetStore(std::span<const StoredPage> pages) : pages_(pages) {}

  // The page stored under exactly `key` (byte for byte, no normalising),
  // decompressed; nullopt when the key is unknown or its stream does not decode whole.
  std::optional<std::string> lookup(std::string_view key) const;

  // Every stored page in table order, still compressed.
  std::span<const StoredPage> entries() const { return pages_; }

 private:
  std::span<const StoredPage> pages_;
};

// The pages built into this program ("/viewer.html", then "/index.html", each
// when its source existed at build time).
PageAssetStore embedded_page_assets();

// A page name as a key: a root in front, "/" and "\" both separate parts, empty
// and "." parts drop out, ".." stays; "index.html" -> "/index.html", "" -> "/".
std::string normalise_page_key(std::string_view path);

// Decodes %XX escapes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

struct ServedPage {
  std::string key;
  std::string body;
  std::string_view mime_type;
};

// The page for the path of an address below the application's origin: cut at
// "?" or "#", one trailing "/" dropped, percent-decoded; empty means
// "index.html". Tried in turn: the name, name + ".html", name + "/index.html",
// then "index.html". Fails with "page not found: {path}" when none is stored.
Result<ServedPage> serve_page(const PageAssetStore& store, std::string_view address_path);

// The Content-Type for a key by its extension ("text/html" for .html).
std::string_view mime_type_for(std::string_view key);

}  // namespace lw::app
