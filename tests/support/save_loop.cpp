// Saves one of the program's files over and over until it is killed, for the
// tests that kill a writer at random moments:
//   save_loop host <folder>    host.json through the host's saver
//   save_loop hosts <folder>   hosts.json through the server's store
// Prints "saving" once the first save is on disk.
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "host/config_saver.h"
#include "server/known_host_store.h"

namespace {

void saving() {
  std::puts("saving");
  std::fflush(stdout);
}

int save_host_config(const std::filesystem::path& dir) {
  auto config = std::make_shared<lw::host::Locked<lw::host::HostConfig>>(lw::host::fresh_host_config());
  lw::host::ConfigSaver saver(config, dir / "host.json");
  for (unsigned long n = 0;; ++n) {
    std::promise<lw::Result<void>> written;
    saver.change(
        [n](lw::host::HostConfig& c) {
          c.name = "pc " + std::to_string(n);
          return true;
        },
        [&written](const lw::Result<void>& r) { written.set_value(r); });
    auto saved = written.get_future().get();
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    if (n == 0) saving();
  }
}

int save_known_hosts(const std::filesystem::path& dir) {
  lw::server::KnownHostStore store(dir / "hosts.json", {});
  for (unsigned long n = 0;; ++n) {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(store.mutex());
      store.table()[std::to_string(n % 50)] = lw::server::KnownHost{std::string(64, 'a'), "pc", "linux", "1", "::1", n, "", {}, ""};
      ticket = store.request_save_locked();
    }
    store.flush(ticket);
    if (n == 0) saving();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view what = argv[1];
  if (what == "host") return save_host_config(argv[2]);
  if (what == "hosts") return save_known_hosts(argv[2]);
  return 2;
}
