// One run of the tunnel client: find it (or download it), check it, start it,
// read its error output for the public address, announce that address, and
// make sure the child is gone when its output ends.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/log.h"
#include "core/utf8.h"
#include "net/internet_exposure.h"
#include "net/tunnel_download.h"

namespace lw::net {

namespace {

namespace fs = std::filesystem;

// One line of the child's output is kept up to this many bytes.
constexpr std::size_t kMaxOutputLine = 64 * 1024;

bool pinned_sha256_is_set(const TunnelSettings& settings) {
  return settings.sha256.size() == 64 &&
         std::all_of(settings.sha256.begin(), settings.sha256.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The executable to start, or the text that ends the run.
Result<fs::path> find_or_download(InternetExposure& exposure, std::uint64_t generation) {
  const TunnelSettings& settings = exposure.options().tunnel;
  std::error_code ec;
  if (settings.program_dir && !settings.program_dir->empty()) {
    // Placed beside the program by the user: used whatever its size, but only
    // when it is the pinned release.
    const fs::path beside = *settings.program_dir / kTunnelExecutableName;
    if (fs::exists(fs::symlink_status(beside, ec)) || fs::exists(beside, ec)) {
      LW_TRY_ASSIGN(std::string actual, file_sha256(beside));
      if (!matches_pinned_sha256(settings, actual))
        return fail("refusing to start " + beside.string() + ": it is not cloudflared " + settings.version +
                    " (its SHA-256 does not match)");
      return beside;
    }
  }
  const fs::path candidate =
      settings.config_dir.empty() ? fs::path(kTunnelExecutableName) : settings.config_dir / kTunnelExecutableName;
  if (fs::is_regular_file(candidate, ec) && fs::file_size(candidate, ec) > kMinDownloadedTunnelSize && !ec) {
    LW_TRY_ASSIGN(std::string actual, file_sha256(candidate));
    if (matches_pinned_sha256(settings, actual)) return candidate;
    // Our own download folder holds another build (an older pin, a damaged
    // file): it is replaced by a checked download below, never started.
  }
  exposure.set_state_if_current(generation, InternetState::downloading());
  LW_TRY(download_tunnel_client(settings, candidate, [&] { return exposure.current(generation); }));
  return candidate;
}

}  // namespace

std::string run_tunnel_client(InternetExposure& exposure, std::uint16_t port, std::uint64_t generation) {
  const auto& options = exposure.options();
  if (!pinned_sha256_is_set(options.tunnel))
    return "no SHA-256 is set for cloudflared " + options.tunnel.version +
           " (LANTERNWICK_TUNNEL_SHA256), so it is neither downloaded nor started";
  auto executable = find_or_download(exposure, generation);
  if (!executable) return executable.error();

  exposure.set_state_if_current(generation, InternetState::starting());
  auto spawned = platform::spawn_with_error_output(
      *executable, {"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:" + std::to_string(port)});
  if (!spawned) return "could not start cloudflared: " + spawned.error();
  std::unique_ptr<platform::ChildProcess> child = std::move(spawned).value();
  std::unique_ptr<platform::LineReader> output = child->take_error_output();
  {
    std::lock_guard lock(exposure.tunnel_mu);
    if (!exposure.current(generation)) {
      child->terminate_and_wait();  // stopped while it was starting
      return "tunnel stopped: ";
    }
    exposure.tunnel_process = std::move(child);
  }
  // From now until the run ends, requests from the tunnel's source come from
  // the visitors it forwards.
  struct RunsFlag {
    std::atomic<bool>* flag;
    explicit RunsFlag(std::atomic<bool>* f) : flag(f) {
      if (flag) flag->store(true);
    }
    ~RunsFlag() {
      if (flag) flag->store(false);
    }
    RunsFlag(const RunsFlag&) = delete;
    RunsFlag& operator=(const RunsFlag&) = delete;
  } runs(options.tunnel_runs.get());

  std::optional<std::string> address;
  lw::Clock::Instant announced_at{};
  std::string last_line;
  std::string line;
  while (output->read_line(line, kMaxOutputLine) == platform::LineReader::Status::Line) {
    if (!lw::utf8::is_valid(line)) break;
    last_line = line;
    if (auto url = tunnel_address_in(line)) {
      exposure.set_state_if_current(generation, InternetState::online(*url));
      // The announcement's time is when it went out, not when its answer came.
      announced_at = options.clock->now();
      if (auto code = exposure.team_code(); code && options.publish) {
        if (auto published = options.publish(*code, *url); !published)
          exposure.set_state_if_current(generation, InternetState::failed(published.error()));
      }
      address = *url;
      continue;  // just announced: nothing to renew on this line
    }
    if (address && options.clock->now() - announced_at > options.reannounce_after) {
      if (auto code = exposure.team_code(); code && options.publish) {
        const auto sent_at = options.clock->now();
        if (options.publish(*code, *address)) announced_at = sent_at;
      }
    }
  }
  output.reset();
  {
    std::lock_guard lock(exposure.tunnel_mu);
    if (exposure.tunnel_process) {
      exposure.tunnel_process->terminate_and_wait();
      exposure.tunnel_process.reset();
    }
  }
  return "tunnel stopped: " + last_line;
}

}  // namespace lw::net
