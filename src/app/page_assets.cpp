#include "app/page_assets.h"

#include <vector>

#include <brotli/decode.h>

#include "core/utf8.h"

namespace lw::app {

std::optional<std::string> PageAssetStore::lookup(std::string_view key) const {
  for (const StoredPage& page : pages_) {
    if (page.key != key) continue;
    std::string out;
    out.reserve(page.brotli.size());
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::size_t available_in = page.brotli.size();
    const std::uint8_t* next_in = page.brotli.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t chunk[16384];
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t available_out = sizeof chunk;
      std::uint8_t* next_out = chunk;
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Anything but a complete stream (an error, or input used up too early) is no page.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string normalise_page_key(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  std::string key = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) key += '/';
    key += parts[i];
  }
  return key;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return utf8::sanitize(out);
}

std::string_view mime_type_for(std::string_view key) {
  auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends("/LICENSE")) return "text/plain";
  return "application/octet-stream";
}

Result<ServedPage> serve_page(const PageAssetStore& store, std::string_view address_path) {
  std::string_view path = address_path.substr(0, address_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.empty())
    name = "index.html";
  else if (name.front() == '/')
    name.erase(0, 1);
  for (const std::string& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    std::string key = normalise_page_key(candidate);
    if (auto body = store.lookup(key)) {
      std::string_view mime = mime_type_for(key);
      return ServedPage{std::move(key), std::move(*body), mime};
    }
  }
  return fail("page not found: " + std::string(address_path));
}

}  // namespace lw::app
