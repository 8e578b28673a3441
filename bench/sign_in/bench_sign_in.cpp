// The host's CPU for one window's sign-in over a direct channel: its end of the
// channel counting the exchange against the host's wrong passwords, answering
// the window's share (two answers, one per password the host takes) and
// checking the window's confirmation (which takes the count back), measured on
// the thread's own CPU clock, so that what else the machine does counts little. The window's
// side runs between the calls and is not counted; the page's side is measured
// in Chromium by bench/sign-in.
// Last line: host_cpu_ms_p50=X host_cpu_ms_p99=Y (target p50 <= 5)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/failure_count.h"
#include "p2p/channel_sign_in.h"
#include "protocol/hashes.h"
#include "support/p2p/window_sign_in.h"

namespace {

constexpr int kWarmup = 20;
constexpr int kExchanges = 400;
constexpr double kTargetMs = 5.0;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

}  // namespace

int main() {
  using lw::p2p::ChannelSignIn;
  const std::string salt = lw::protocol::random_hex(12);
  const std::vector<std::string> secrets = {lw::protocol::password_secret(salt, "a permanent password"),
                                            lw::protocol::password_secret(salt, "abcdefgh")};
  // The host's count of wrong passwords, as the host agent keeps it: each
  // exchange is counted before it is answered and taken back once confirmed.
  auto failures = std::make_shared<lw::host::FailureCount>();
  lw::p2p::HostSignIn host;
  host.password_secrets = [&](std::string_view) { return secrets; };
  host.count_exchange = [failures](std::string_view nonce) -> lw::Result<void> {
    if (failures->count_ahead(nonce, std::chrono::steady_clock::now())) return {};
    return lw::fail("too many wrong passwords");
  };
  host.take_back_exchange = [failures](std::string_view nonce) { failures->take_back(nonce); };
  const std::string viewer_fp = "sha-256 " + std::string(95, 'A'), host_fp = "sha-256 " + std::string(95, 'B');
  const lw::p2p::VerifiedCertificates channel{host_fp, viewer_fp};

  std::vector<double> costs;
  for (int i = 0; i < kWarmup + kExchanges; ++i) {
    const std::string nonce = lw::protocol::random_hex(16);
    ChannelSignIn end("123456789", host);
    (void)end.from_viewer(R"({"t":"connect","id":"123456789"})", channel, ChannelSignIn::Clock::now());
    end.from_server(R"({"t":"challenge","salt":")" + salt + R"(","nonce":")" + nonce + R"(","two_factor":false})");
    // The session password, the second answer: the window checks both.
    lw::test::WindowSignIn window(salt, "abcdefgh", nonce, viewer_fp, host_fp);
    const std::string share = window.share_text();

    double start = thread_cpu_ms();
    auto answered = end.from_viewer(share, channel, ChannelSignIn::Clock::now());
    double cost = thread_cpu_ms() - start;
    auto confirm = answered.to_viewer ? window.confirm_text(*answered.to_viewer) : std::nullopt;
    if (!confirm) {
      std::fprintf(stderr, "bench_sign_in: the window could not check the host's answer\n");
      return 1;
    }
    start = thread_cpu_ms();
    auto done = end.from_viewer(*confirm, channel, ChannelSignIn::Clock::now());
    cost += thread_cpu_ms() - start;
    if (!done.to_server || done.to_server->find(lw::protocol::viewer_proof(secrets[1], nonce)) == std::string::npos) {
      std::fprintf(stderr, "bench_sign_in: the host's end did not hand on the plain proof\n");
      return 1;
    }
    // What the admission does once the proof came, outside the time.
    if (failures->settle(nonce) != lw::host::FailureCount::Ahead::TakenBack) {
      std::fprintf(stderr, "bench_sign_in: the confirmed exchange's count was not taken back\n");
      return 1;
    }
    if (i >= kWarmup) costs.push_back(cost);
  }
  const double p50 = percentile(costs, 0.5), p99 = percentile(costs, 0.99);
  std::printf("host's end of a channel, %d sign-ins (two answers, one confirmation each): CPU p50 %.2f ms, p99 %.2f ms "
              "(target p50 <= %.0f)\n",
              kExchanges, p50, p99, kTargetMs);
  std::printf("host_cpu_ms_p50=%.2f host_cpu_ms_p99=%.2f\n", p50, p99);
  return p50 <= kTargetMs ? 0 : 1;
}
