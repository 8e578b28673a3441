// What a host writes to its terminal while it starts, under a storm of log
// lines: LINES rounds of the lines for the user ("ID: …", "Viewer: …",
// "Status: …") on standard output, while THREADS threads log on standard error
// until the last round is out.
//   terminal_storm LINES THREADS
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "desktop/console.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  lw::init_logging();
  std::atomic<bool> done{false};
  std::atomic<int> logging{0};
  {
    std::vector<std::jthread> storm;
    for (int t = 0; t < threads; ++t) {
      storm.emplace_back([t, &done, &logging] {
        auto log = lw::logger("ostrane_host::storm" + std::to_string(t));
        ++logging;
        while (!done) log->info("p2p: listening for offers on topic {}", t);
      });
    }
    while (logging < threads) std::this_thread::yield();
    for (int i = 0; i < rounds; ++i) {
      const std::string id = std::to_string(100000000 + i);
      lw::desktop::say_line("ID: " + id);
      lw::desktop::say_line("Viewer: http://10.77.0.1:21118/?id=" + id);
      lw::desktop::say_line("Status: ready");
    }
    done = true;
  }
  return 0;
}
