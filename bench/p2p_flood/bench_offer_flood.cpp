// 100 junk offers a second on a host's signalling topic (four in ten invalid of
// every kind, the rest replays of real offers of peer connections that are
// gone, under new reply topics) for 60 s, with a genuine direct viewer (a
// process of its own) connecting every 10 s and leaving again; then two shorter
// floods that also mint well-formed offers with fresh ICE credentials, which no
// check can tell from a genuine viewer's and which each hold a slot until their
// negotiation gives up. Prints how the genuine viewers fared, what the junk got,
// and the process's threads and memory.
// Last line: genuine_in=A/B genuine_connect_s_max=X junk_answered=N threads_peak=T
//            rss_peak_mib=R minted_half_genuine_in=... minted_two_genuine_in=...
// Exits non-zero when a target is missed: every genuine viewer gets in within
// 10 s, also while two minted offers come a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/p2p/direct_road.h"
#include "support/p2p/offer_flood.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long proc_status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

struct Outcome {
  int tried = 0, got_in = 0;
  double connect_max = 0, connect_sum = 0;
  std::size_t junk_answered = 0;
  long threads_peak = 0, rss_peak_kib = 0;
};

Outcome run(const char* name, double minted_per_second, Clock::duration length, Clock::duration every) {
  lw::test::DirectRoad road;
  const auto dead = lw::test::dead_offer_sdps(4);
  Outcome o;
  {
    lw::test::OfferFlood flood(road.topics(), road.host_topic(), dead,
                               {.per_second = 100, .minted_per_second = minted_per_second});
    const auto start = Clock::now();
    auto next_viewer = start + every / 2;
    while (Clock::now() < start + length) {
      o.threads_peak = std::max(o.threads_peak, proc_status("Threads"));
      o.rss_peak_kib = std::max(o.rss_peak_kib, proc_status("VmRSS"));
      if (Clock::now() < next_viewer) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      next_viewer += every;
      ++o.tried;
      const auto t0 = Clock::now();
      auto admitted = road.admit(1, 20s);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (admitted.sids.size() == 1) {
        ++o.got_in;
        o.connect_max = std::max(o.connect_max, took);
        o.connect_sum += took;
        admitted.viewers[0]->close_stdin();
        (void)road.until_left(admitted.sids, Clock::now(), 10s);
      }
      std::printf("  %s: viewer %d %s after %.1f s\n", name, o.tried, admitted.sids.size() == 1 ? "got in" : "did not get in",
                  took);
    }
    for (const auto& p : road.topics().posts()) o.junk_answered += flood.is_ours(p.topic);
    auto c = flood.counts();
    std::printf("  %s: posted %llu invalid, %llu replayed, %llu minted offers\n", name,
                static_cast<unsigned long long>(c.invalid), static_cast<unsigned long long>(c.replayed),
                static_cast<unsigned long long>(c.minted));
  }
  std::printf("%s: %d of %d genuine viewers got in (%.1f s on average, %.1f s at most); %zu junk offers answered; "
              "threads at most %ld, resident memory at most %.1f MiB; after the flood: %ld threads, %.1f MiB\n",
              name, o.got_in, o.tried, o.got_in ? o.connect_sum / o.got_in : 0.0, o.connect_max, o.junk_answered,
              o.threads_peak, o.rss_peak_kib / 1024.0, proc_status("Threads"), proc_status("VmRSS") / 1024.0);
  return o;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto a = run("invalid and replayed offers, 60 s", 0, 60s, 10s);
  const auto b = run("with 0.5 minted offers a second, 30 s", 0.5, 30s, 10s);
  const auto c = run("with 2 minted offers a second, 30 s", 2, 30s, 10s);
  const double connect_max = std::max({a.connect_max, b.connect_max, c.connect_max});
  const bool held = a.got_in == a.tried && b.got_in == b.tried && c.got_in == c.tried && connect_max <= 10.0;
  std::printf("every genuine viewer in within 10 s, also with 2 minted offers a second: %s (target: yes)\n",
              held ? "yes" : "no");
  std::printf("genuine_in=%d/%d genuine_connect_s_max=%.1f junk_answered=%zu threads_peak=%ld rss_peak_mib=%.1f "
              "minted_half_genuine_in=%d/%d minted_two_genuine_in=%d/%d\n",
              a.got_in, a.tried, a.connect_max, a.junk_answered, a.threads_peak, a.rss_peak_kib / 1024.0, b.got_in,
              b.tried, c.got_in, c.tried);
  return held ? 0 : 1;
}
