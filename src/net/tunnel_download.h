// Downloading the pinned tunnel client and checking it before it is used.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/tunnel_settings.h"

namespace lw::net {

// SHA-256 of a file as 64 lower-case hex digits; the error is the system's text.
Result<std::string> file_sha256(const std::filesystem::path& path);

// True when `actual` (lower-case hex) is the digest the settings pin (either case).
bool matches_pinned_sha256(const TunnelSettings& settings, std::string_view actual);

// Downloads the settings' address to `target`'s ".download" sibling, checks its
// size limit and SHA-256, makes it executable and renames it over `target`.
// `keep_going` is asked while the body arrives; false abandons the download.
// The error is the text that ends the run.
Result<void> download_tunnel_client(const TunnelSettings& settings, const std::filesystem::path& target,
                                    const std::function<bool()>& keep_going);

}  // namespace lw::net
