// Relay figures of the rendezvous server on loopback, each beside the same
// clients over one direct websocket and, for the first two, through Debian's
// nginx as a websocket reverse proxy (the same two hops as the relay):
//   1. throughput of 256 KiB screen frames host -> viewer,
//   2. latency of small viewer -> host -> viewer round trips,
//   3. the same round trips while the admin interface reads a 100 MB audit
//      log in a loop (p99: relayed traffic must not wait for the admin's file work),
//   4. memory per idle registered host connection,
//   5. the server's memory growth while clients that never prove anything
//      press on it: 500 connections each sending a 2 MiB request body but its
//      last byte, and 50 host sockets trickling a 30 MiB first message; each
//      alone and both at once (the headline), with relayed round trips and
//      /healthz timed meanwhile. The attackers open again what the server ends.
//      Then the memory the server allocates (VmData) under 500 pending viewers
//      from 32 addresses trickling a text of almost 1 MiB, and under 500
//      chunked note bodies: what the budget counts is what the buffers take.
// The server runs in a child process, so its memory is measured alone. Exits
// non-zero when a target is missed. The comparisons with one direct websocket
// are figures, not targets: the relay is two hops against one, and nginx,
// which is two hops too, is the yardstick its targets are set against.
// Last line: relay_ratio=X added_p50_us=Y rss_per_conn_kib=Z stall_p99_ms=W unproven_rss_mib=V unproven_data_mib=D
//   relay_vs_proxy=R added_p50_vs_proxy=A (the last two only when nginx is installed)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "nginx_proxy.h"
#include "server/server.h"
#include "server_child.h"
#include "support/server/unproven_peers.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

constexpr std::size_t kFrameBytes = 256 * 1024;
constexpr int kWindow = 4;  // frames in flight before the sender waits for the reader
constexpr auto kThroughputTime = std::chrono::milliseconds(1500);
constexpr int kThroughputRounds = 3;  // relay, direct and proxy alternate; the medians are compared
constexpr int kRoundTrips = 20000;
constexpr int kWarmup = 1000;
constexpr int kIdleHosts = 20000;
constexpr int kNewHostsPerAddress = 20;  // the most new ids the server takes from one address a minute
constexpr std::size_t kAuditBytes = 100u << 20;
constexpr std::size_t kStallReads = 16;
constexpr auto kStallTime = std::chrono::seconds(3);
constexpr const char* kAdminToken = "bench-admin-token";
constexpr int kHeldBodies = 500;
constexpr int kTrickled = 50;
constexpr int kPendingViewers = 500;
constexpr int kChunkedBodies = 500;
// An attack lasts this long, longer while the server is still growing (a
// loaded machine feeds it slowly), up to the longest.
constexpr auto kAttackTime = std::chrono::seconds(10);
constexpr auto kLongestAttack = std::chrono::seconds(60);
constexpr auto kSettleTime = std::chrono::seconds(3);

// ---------------------------------------------------------------- clients

std::unique_ptr<Ws> ws_connect(net::io_context& ioc, std::uint16_t port, const std::string& path) {
  auto ws = std::make_unique<Ws>(ioc);
  ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->read_message_max(64u << 20);
  // Sends as the host agent does: one frame per message, masked in 64 KiB strides.
  ws->auto_fragment(false);
  ws->write_buffer_bytes(64 * 1024);
  ws->handshake("127.0.0.1", path);
  return ws;
}

std::string read_text(Ws& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

void write_text(Ws& ws, const std::string& s) {
  ws.text(true);
  ws.write(net::buffer(s));
}

std::string register_json(int n) {
  char key[65];
  std::snprintf(key, sizeof key, "%064d", n);
  return nlohmann::json{{"t", "register"}, {"id", nullptr}, {"key", key}, {"name", "bench"}, {"os", "Linux"}, {"version", "1"}}.dump();
}

// A registered host and an admitted viewer through the server; returns the
// sid, and the host's id in `id`.
std::uint32_t pair_through_server(std::uint16_t port, Ws& host, std::unique_ptr<Ws>& viewer, net::io_context& ioc, int n,
                                  std::string* host_id = nullptr) {
  write_text(host, register_json(n));
  auto id = nlohmann::json::parse(read_text(host))["id"].get<std::string>();
  if (host_id) *host_id = id;
  viewer = ws_connect(ioc, port, "/ws/viewer");
  write_text(*viewer, nlohmann::json{{"t", "connect"}, {"id", id}}.dump());
  auto sid = nlohmann::json::parse(read_text(host))["sid"].get<std::uint32_t>();
  write_text(host, nlohmann::json{{"t", "accept"}, {"sid", sid}, {"width", 1}, {"height", 1}, {"name", "b"}, {"os", "b"}}.dump());
  read_text(*viewer);  // accepted
  return sid;
}

// A websocket server on 127.0.0.1 that accepts one connection and hands it to `serve`.
struct DirectPeer {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  template <class F>
  void start(F serve) {
    thread = std::thread([this, serve] {
      Ws ws(ioc);
      acceptor.accept(ws.next_layer());
      ws.next_layer().set_option(tcp::no_delay(true));
      ws.read_message_max(64u << 20);
      ws.accept();
      serve(ws);
    });
  }
  ~DirectPeer() {
    if (thread.joinable()) thread.join();
  }
};

// Sends frames for `kThroughputTime` with at most kWindow unread; returns MB/s.
double pump(Ws& sender, const std::string& frame, std::atomic<long>& received) {
  sender.binary(true);
  long sent = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kThroughputTime) {
    while (sent - received.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
    sender.write(net::buffer(frame));
    ++sent;
  }
  while (received.load() < sent) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(sent) * static_cast<double>(kFrameBytes) / secs / 1e6;
}

void count_frames(Ws& reader, std::atomic<long>& received, const std::atomic<bool>& stop) {
  beast::flat_buffer buf;
  while (!stop) {
    beast::error_code ec;
    reader.read(buf, ec);
    if (ec) return;
    buf.consume(buf.size());
    received.fetch_add(1, std::memory_order_release);
  }
}

double relay_round(std::uint16_t port, const std::string& payload, int n) {
  double relay;
  {
    net::io_context ioc;
    auto host = ws_connect(ioc, port, "/ws/host");
    std::unique_ptr<Ws> viewer;
    auto sid = pair_through_server(port, *host, viewer, ioc, n);
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((sid >> (8 * i)) & 0xff);
    frame += payload;
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] { count_frames(*viewer, received, stop); });
    relay = pump(*host, frame, received);
    stop = true;
    beast::get_lowest_layer(*viewer).close();
    reader.join();
  }
  return relay;
}

// The same frames straight to a reader.
double direct_round(const std::string& payload) {
  double direct;
  {
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    DirectPeer sink;
    sink.start([&](Ws& ws) { count_frames(ws, received, stop); });
    net::io_context ioc;
    auto host = ws_connect(ioc, sink.port(), "/");
    direct = pump(*host, payload, received);
    stop = true;
    beast::error_code ec;
    host->close(websocket::close_code::normal, ec);
  }
  return direct;
}

// The same host sends the same frames through nginx to a reader behind it.
// The host is nginx's client, as it is the relay's, so it masks its frames in
// both cases; the reader unmasks them here, where the relay does it itself.
double proxy_round(const std::filesystem::path& nginx, const std::string& payload) {
  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  DirectPeer sink;
  sink.start([&](Ws& ws) { count_frames(ws, received, stop); });
  auto proxy = lw::bench::NginxProxy::start(nginx, sink.port());
  if (!proxy) {
    std::fprintf(stderr, "nginx: %s\n", proxy.error().c_str());
    std::exit(1);
  }
  net::io_context ioc;
  auto host = ws_connect(ioc, (*proxy)->port(), "/");
  double mbs = pump(*host, payload, received);
  stop = true;
  beast::error_code ec;
  host->close(websocket::close_code::normal, ec);
  return mbs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Throughput {
  double relay = 0, direct = 0;
  std::optional<double> proxy;
};

// Loopback figures swing with where the scheduler puts the threads: alternate
// short rounds of each and compare the medians.
Throughput throughput(std::uint16_t port, const std::optional<std::filesystem::path>& nginx) {
  std::string payload(kFrameBytes, '\x5a');
  std::vector<double> relay, direct, proxy;
  for (int r = 0; r < kThroughputRounds; ++r) {
    relay.push_back(relay_round(port, payload, 100 + r));
    direct.push_back(direct_round(payload));
    if (nginx) proxy.push_back(proxy_round(*nginx, payload));
  }
  Throughput t{median(relay), median(direct), std::nullopt};
  if (nginx) t.proxy = median(proxy);
  return t;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Round trips of one small message; returns the latencies in microseconds.
std::vector<double> round_trips(Ws& viewer, int count = kRoundTrips, int warmup = kWarmup) {
  std::vector<double> out;
  out.reserve(count);
  beast::flat_buffer buf;
  for (int i = 0; i < warmup + count; ++i) {
    auto msg = R"({"t":"ack","seq":)" + std::to_string(i) + "}";
    auto t0 = Clock::now();
    write_text(viewer, msg);
    viewer.read(buf);
    buf.consume(buf.size());
    if (i >= warmup) out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return out;
}

// A host that answers every from_viewer with a small to_viewer, on its own thread.
struct EchoHost {
  net::io_context ioc;
  std::unique_ptr<Ws> host;
  std::unique_ptr<Ws> viewer;
  std::string id;
  std::thread responder;
  EchoHost(std::uint16_t port, int n) {
    host = ws_connect(ioc, port, "/ws/host");
    auto sid = pair_through_server(port, *host, viewer, ioc, n, &id);
    auto reply = nlohmann::json{{"t", "to_viewer"}, {"sid", sid}, {"msg", {{"t", "clipboard"}, {"text", "x"}}}}.dump();
    responder = std::thread([this, reply] {
      beast::flat_buffer buf;
      for (;;) {
        beast::error_code ec;
        host->read(buf, ec);
        if (ec) return;
        auto text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (text.find("from_viewer") == std::string::npos) continue;
        host->text(true);
        host->write(net::buffer(reply), ec);
        if (ec) return;
      }
    });
  }
  ~EchoHost() {
    beast::error_code ec;
    beast::get_lowest_layer(*host).shutdown(tcp::socket::shutdown_both, ec);
    responder.join();
  }
};

// A host that answers every message with what the relay would send the viewer.
void serve_echo(Ws& ws) {
  beast::flat_buffer buf;
  std::string reply = R"({"t":"host","msg":{"t":"clipboard","text":"x"}})";
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return;
    buf.consume(buf.size());
    ws.text(true);
    ws.write(net::buffer(reply), ec);
    if (ec) return;
  }
}

struct Latency {
  std::vector<double> relay, direct, proxy;  // proxy empty without nginx
};

// The three roads are set up side by side and take turns in short rounds, so
// a machine whose load comes and goes weighs on each of them alike.
Latency latency(std::uint16_t port, const std::optional<std::filesystem::path>& nginx) {
  constexpr int kRounds = 10;
  Latency l;
  EchoHost relay(port, 2);

  DirectPeer direct_echo;
  direct_echo.start(serve_echo);
  net::io_context ioc;
  auto direct = ws_connect(ioc, direct_echo.port(), "/");

  // Through nginx, the viewer is nginx's client and the same echoing host its upstream.
  std::optional<DirectPeer> proxy_echo;
  std::unique_ptr<lw::bench::NginxProxy> proxy;
  std::unique_ptr<Ws> proxied;
  if (nginx) {
    proxy_echo.emplace();
    proxy_echo->start(serve_echo);
    auto started = lw::bench::NginxProxy::start(*nginx, proxy_echo->port());
    if (!started) {
      std::fprintf(stderr, "nginx: %s\n", started.error().c_str());
      std::exit(1);
    }
    proxy = std::move(*started);
    proxied = ws_connect(ioc, proxy->port(), "/");
  }

  auto append = [](std::vector<double>& to, std::vector<double> from) { to.insert(to.end(), from.begin(), from.end()); };
  for (int r = 0; r < kRounds; ++r) {
    int warmup = r == 0 ? kWarmup : kWarmup / 10;
    append(l.relay, round_trips(*relay.viewer, kRoundTrips / kRounds, warmup));
    append(l.direct, round_trips(*direct, kRoundTrips / kRounds, warmup));
    if (proxied) append(l.proxy, round_trips(*proxied, kRoundTrips / kRounds, warmup));
  }
  beast::error_code ec;
  direct->close(websocket::close_code::normal, ec);
  if (proxied) proxied->close(websocket::close_code::normal, ec);
  return l;
}

// ---------------------------------------------------------------- stall

// A 100 MB audit log of ordinary entries, written before the server starts.
void write_audit_log(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  std::ofstream out(data / "audit.log", std::ios::binary);
  std::string line;
  std::size_t written = 0;
  for (std::uint64_t i = 0; written < kAuditBytes; ++i) {
    line = R"({"ts":)" + std::to_string(1700000000 + i) + R"(,"event":"session_end","host_id":"123456789","sid":)" +
           std::to_string(i % 100000) + R"(,"ip":"203.0.113.7","detail":"viewer disconnected"})" + "\n";
    out << line;
    written += line.size();
  }
}

// GET /api/audit on a new connection each time (so the requests land on every
// loop of the server in turn); returns the seconds it took.
double read_audit_once(std::uint16_t port) {
  namespace http = beast::http;
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, "/api/audit?limit=300", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, std::string("Bearer ") + kAdminToken);
  req.keep_alive(false);
  auto t0 = Clock::now();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> res;
  res.body_limit(64u << 20);
  beast::error_code ec;
  http::read(sock, buf, res, ec);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct StallFigures {
  std::vector<double> latencies_us;
  int audit_reads = 0;
  double audit_read_ms = 0;  // median
};

// Relayed round trips while two clients read the audit log over and over.
StallFigures stall(std::uint16_t port) {
  StallFigures f;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> reads;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        double secs = read_audit_once(port);
        std::lock_guard lock(mu);
        reads.push_back(secs * 1000);
      }
    });
  }
  {
    EchoHost echo(port, 3);
    // Traffic at a steady pace (one message a millisecond, as input is) for
    // as long as it takes the readers to finish several reads, so every loop
    // of the server has had a read land on it.
    beast::flat_buffer buf;
    auto start = Clock::now();
    for (int i = 0;; ++i) {
      {
        std::lock_guard lock(mu);
        if (reads.size() >= kStallReads && Clock::now() - start > kStallTime) break;
      }
      auto msg = R"({"t":"ack","seq":)" + std::to_string(i) + "}";
      auto t0 = Clock::now();
      write_text(*echo.viewer, msg);
      echo.viewer->read(buf);
      buf.consume(buf.size());
      f.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  f.audit_reads = static_cast<int>(reads.size());
  f.audit_read_ms = reads.empty() ? 0 : median(reads);
  return f;
}

// ---------------------------------------------------------------- capacity

using lw::bench::status_kib;
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// Opens `count` host connections that register and then stay idle; returns
// how many registered. Each one asks for a new id, and the server takes only
// so many of those from one address in a minute: they come from addresses
// of the loopback network in turn (127.1.0.1 and up).
int connect_idle_hosts(net::io_context& ioc, std::uint16_t port, int count, std::vector<std::unique_ptr<Ws>>& keep) {
  std::atomic<int> registered{0};
  int next = 0;
  int in_flight = 0;
  // A new id is answered once hosts.json has been saved, at most once a
  // second, so many registrations wait at once for each save.
  constexpr int kParallel = 2048;
  struct Op : std::enable_shared_from_this<Op> {
    Ws* ws;
    std::string msg;
    beast::flat_buffer buf;
  };
  std::function<void()> launch = [&] {
    while (in_flight < kParallel && next < count) {
      int n = next++;
      ++in_flight;
      keep.push_back(std::make_unique<Ws>(ioc));
      auto op = std::make_shared<Op>();
      op->ws = keep.back().get();
      op->msg = register_json(1000 + n);
      auto done = [&, op](bool ok) {
        if (ok) ++registered;
        --in_flight;
        launch();
      };
      const int source = 1 + n / kNewHostsPerAddress;
      const net::ip::address_v4 from(net::ip::address_v4::bytes_type{
          127, 1, static_cast<unsigned char>(source >> 8), static_cast<unsigned char>(source & 0xff)});
      beast::error_code bind_ec;
      auto& socket = op->ws->next_layer();
      socket.open(tcp::v4(), bind_ec);
      if (!bind_ec) socket.bind(tcp::endpoint(from, 0), bind_ec);
      if (bind_ec) {  // not counted as registered
        --in_flight;
        continue;
      }
      op->ws->next_layer().async_connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [op, done](beast::error_code ec) {
            if (ec) return done(false);
            op->ws->async_handshake("127.0.0.1", "/ws/host", [op, done](beast::error_code ec) {
              if (ec) return done(false);
              op->ws->text(true);
              op->ws->async_write(net::buffer(op->msg), [op, done](beast::error_code ec, std::size_t) {
                if (ec) return done(false);
                op->ws->async_read(op->buf, [op, done](beast::error_code ec, std::size_t) {
                  done(!ec && beast::buffers_to_string(op->buf.data()).find("\"registered\"") != std::string::npos);
                });
              });
            });
          });
    }
  };
  launch();
  ioc.run();
  return registered;
}

// ---------------------------------------------------------------- server child

using lw::bench::ServerChild;
using lw::bench::stop_server;

ServerChild spawn_server(const std::filesystem::path& data) {
  return lw::bench::spawn_server(data, {.admin_token = kAdminToken, .adjust = [](lw::server::ServerOptions& o) {
    // Every client here comes from 127.0.0.1: lift the cap per address, so the
    // attacks below stand for many addresses and the budget is what holds them.
    o.unproven.per_address = 1'000'000;
    // The capacity run brings its idle hosts all in one go, as an operator who
    // moves a crowd to a new server lifts the ceiling on new ids a minute.
    o.registrations.new_ids_per_minute = 1'000'000;
    if (const char* t = std::getenv("LW_BENCH_SERVER_THREADS")) o.threads = std::strtoul(t, nullptr, 10);
  }});  // the parent only needs the process gone
}

// ---------------------------------------------------------------- unproven

// Milliseconds for one GET /healthz on a new connection; negative when it
// failed, with the reason in `why`.
double healthz_ms(std::uint16_t port, std::string& why) {
  namespace http = beast::http;
  auto t0 = Clock::now();
  try {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(false);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200 || res.body() != "ok") {
      why = "status " + std::to_string(res.result_int());
      return -1;
    }
  } catch (const std::exception& e) {
    why = e.what();
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct AttackFigures {
  double before_mib = 0, peak_mib = 0, after_mib = 0;
  double data_before_mib = 0, data_peak_mib = 0;  // allocated (VmData)
  double healthz_max_ms = 0;
  int healthz_failed = 0;
  std::string healthz_why;  // of the first failure
  double relay_p99_ms = 0;
  int relayed = 0;
  double sent_mib = 0;      // by the attackers
  std::uint64_t ended = 0;  // attackers' connections the server ended
};

// A fresh server under one attack: its resident memory before, at the peak
// and once the attackers have gone, and its allocated memory before and at
// the peak, while a relayed session and /healthz are timed. Trickling viewers
// name the relayed session's host.
AttackFigures attack(lw::test::UnprovenPlan plan) {
  AttackFigures f;
  auto data = std::filesystem::temp_directory_path() / ("lw-bench-unproven-" + std::to_string(getpid()));
  auto child = spawn_server(data);
  {
    EchoHost echo(child.port, 7);
    if (plan.trickle_path == "/ws/viewer") plan.trickle_first = nlohmann::json{{"t", "connect"}, {"id", echo.id}}.dump();
    round_trips(*echo.viewer, 200);
    f.before_mib = static_cast<double>(rss_kib(child.pid)) / 1024;
    f.data_before_mib = static_cast<double>(status_kib(child.pid, "VmData")) / 1024;
    std::vector<double> lat;
    std::atomic<bool> sampling{true};
    std::atomic<long> peak_kib{rss_kib(child.pid)};
    std::atomic<long> data_peak_kib{status_kib(child.pid, "VmData")};
    std::thread sampler([&] {
      while (sampling) {
        peak_kib = std::max(peak_kib.load(), rss_kib(child.pid));
        data_peak_kib = std::max(data_peak_kib.load(), status_kib(child.pid, "VmData"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    {
      lw::test::UnprovenPeers peers(child.port, plan);
      auto start = Clock::now();
      auto next_probe = start;
      auto check = start + kAttackTime;
      long at_check = 0;
      beast::flat_buffer buf;
      for (int i = 0;; ++i) {
        auto now = Clock::now();
        if (now >= check) {
          // Still growing by more than 2% in the last two seconds: go on.
          long peak = peak_kib.load();
          if (now - start >= kLongestAttack || (at_check > 0 && peak < at_check + at_check / 50)) break;
          at_check = peak;
          check = now + std::chrono::seconds(2);
        }
        auto msg = R"({"t":"ack","seq":)" + std::to_string(i) + "}";
        auto t0 = Clock::now();
        write_text(*echo.viewer, msg);
        echo.viewer->read(buf);
        buf.consume(buf.size());
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (Clock::now() >= next_probe) {
          std::string why;
          double ms = healthz_ms(child.port, why);
          if (ms < 0 && f.healthz_failed++ == 0) f.healthz_why = why;
          f.healthz_max_ms = std::max(f.healthz_max_ms, ms);
          next_probe += std::chrono::milliseconds(250);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      f.sent_mib = static_cast<double>(peers.sent()) / (1 << 20);
      f.ended = peers.ended();
    }
    sampling = false;
    sampler.join();
    f.peak_mib = std::max(f.before_mib, static_cast<double>(peak_kib.load()) / 1024);
    f.data_peak_mib = std::max(f.data_before_mib, static_cast<double>(data_peak_kib.load()) / 1024);
    f.relayed = static_cast<int>(lat.size());
    f.relay_p99_ms = percentile(lat, 0.99);
    std::this_thread::sleep_for(kSettleTime);
    f.after_mib = static_cast<double>(rss_kib(child.pid)) / 1024;
  }
  stop_server(child);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return f;
}

void print_attack(const char* what, const AttackFigures& f) {
  std::printf("%s: server RSS %.0f -> peak %.0f -> after %.0f MiB (growth %.0f), allocated %.0f -> peak %.0f MiB "
              "(growth %.0f); relayed %d round trips, p99 %.1f ms; "
              "/healthz max %.1f ms, %d failed%s%s; attackers sent %.0f MiB, %llu of their connections ended\n",
              what, f.before_mib, f.peak_mib, f.after_mib, f.peak_mib - f.before_mib, f.data_before_mib,
              f.data_peak_mib, f.data_peak_mib - f.data_before_mib, f.relayed, f.relay_p99_ms,
              f.healthz_max_ms, f.healthz_failed, f.healthz_failed ? " (first: " : "",
              f.healthz_failed ? (f.healthz_why + ")").c_str() : "", f.sent_mib,
              static_cast<unsigned long long>(f.ended));
}

// Returns the growth under both attacks at once, in MiB.
double unproven_memory() {
  lw::test::UnprovenPlan bodies;
  bodies.held_bodies = kHeldBodies;
  lw::test::UnprovenPlan trickled;
  trickled.trickled = kTrickled;
  lw::test::UnprovenPlan both = bodies;
  both.trickled = kTrickled;
  print_attack("500 held 2 MiB bodies", attack(bodies));
  print_attack("50 trickled 30 MiB first messages", attack(trickled));
  auto f = attack(both);
  print_attack("both at once", f);
  return f.peak_mib - f.before_mib;
}

// Returns the larger growth of allocated memory, in MiB, under pending viewers
// trickling large texts and under chunked note bodies, at the default budget.
double unproven_allocated() {
  lw::test::UnprovenPlan viewers;
  viewers.trickled = kPendingViewers;
  viewers.trickle_path = "/ws/viewer";
  viewers.frame_bytes = (std::size_t{1} << 20) - 4096;
  viewers.held_back = 1;
  viewers.pause = std::chrono::milliseconds(200);
  for (int i = 1; i <= 32; ++i) viewers.sources.push_back("127.0.0." + std::to_string(i));
  lw::test::UnprovenPlan bodies;
  bodies.held_bodies = kChunkedBodies;
  bodies.chunked = true;
  auto v = attack(viewers);
  print_attack("500 pending viewers trickling 1 MiB texts", v);
  auto b = attack(bodies);
  print_attack("500 chunked 2 MiB note bodies", b);
  return std::max(v.data_peak_mib - v.data_before_mib, b.data_peak_mib - b.data_before_mib);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Room for both ends of every idle connection in this process and the server.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlimit wanted{kIdleHosts + 1024, kIdleHosts + 1024};
  if (lim.rlim_max >= wanted.rlim_max || setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    lim.rlim_cur = lim.rlim_max;  // without the privilege to raise it, use what is allowed
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  int hosts = static_cast<int>(std::min<rlim_t>(kIdleHosts, lim.rlim_cur > 200 ? lim.rlim_cur - 200 : 0));

  auto data = std::filesystem::temp_directory_path() / ("lw-bench-relay-" + std::to_string(getpid()));
  write_audit_log(data);
  auto child = spawn_server(data);
  std::printf("server pid %d on 127.0.0.1:%u, %u cores\n", child.pid, child.port, std::thread::hardware_concurrency());

  auto nginx = lw::bench::NginxProxy::find_program();
  if (!nginx) std::printf("nginx is not installed (scripts/install-deps bench installs it): no figures against a proxy\n");

  Throughput tp{1, 1, std::nullopt};
  const bool measure_throughput = !std::getenv("LW_BENCH_LATENCY_ONLY");
  if (measure_throughput) tp = throughput(child.port, nginx);
  double ratio = tp.relay / tp.direct;
  if (measure_throughput) {
    std::printf("throughput, 256 KiB frames: relay %.0f MB/s, direct %.0f MB/s, ratio %.2f (two hops against one: "
                "nginx below is the fair peer)\n",
                tp.relay, tp.direct, ratio);
  }
  std::optional<double> vs_proxy;
  if (tp.proxy) {
    vs_proxy = tp.relay / *tp.proxy;
    std::printf("throughput through nginx: %.0f MB/s; relay over nginx %.2f (target >= 1.00)\n", *tp.proxy, *vs_proxy);
  }

  if (std::getenv("LW_BENCH_UNPROVEN_ONLY")) {
    stop_server(child);
    std::filesystem::remove_all(data);  // the 100 MB audit log
    double growth = unproven_memory();
    double allocated = unproven_allocated();
    std::printf("unproven_rss_mib=%.0f (target <= 100) unproven_data_mib=%.0f (target <= 96)\n", growth, allocated);
    return growth <= 100 && allocated <= 96 ? 0 : 1;
  }
  if (std::getenv("LW_BENCH_THROUGHPUT_ONLY")) {
    stop_server(child);
    std::filesystem::remove_all(data);  // the 100 MB audit log
    return 0;
  }
  auto lat = latency(child.port, nginx);
  double r50 = percentile(lat.relay, 0.5), r99 = percentile(lat.relay, 0.99);
  double d50 = percentile(lat.direct, 0.5), d99 = percentile(lat.direct, 0.99);
  std::printf("round trip, %d small messages: relay p50 %.1f us p99 %.1f us, direct p50 %.1f us p99 %.1f us\n",
              kRoundTrips, r50, r99, d50, d99);
  double added = r50 - d50;
  std::printf("added at p50 over a direct websocket: %.1f us (two hops against one: nginx below is the fair peer)\n", added);
  std::optional<double> added_vs_proxy;
  if (!lat.proxy.empty()) {
    double p50 = percentile(lat.proxy, 0.5), p99 = percentile(lat.proxy, 0.99);
    added_vs_proxy = added / (p50 - d50);
    std::printf("through nginx: p50 %.1f us p99 %.1f us, added at p50 %.1f us; relay's added over nginx's %.2f "
                "(target <= 1.00)\n",
                p50, p99, p50 - d50, *added_vs_proxy);
  }

  if (std::getenv("LW_BENCH_LATENCY_ONLY") || std::getenv("LW_BENCH_RELAY_ONLY")) {
    stop_server(child);
    std::filesystem::remove_all(data);  // the 100 MB audit log
    return 0;
  }
  auto st = stall(child.port);
  double stall_p50 = percentile(st.latencies_us, 0.5) / 1000, stall_p99 = percentile(st.latencies_us, 0.99) / 1000;
  double stall_max = percentile(st.latencies_us, 1.0) / 1000;
  std::printf("round trip while /api/audit reads a %zu MB log in a loop (%d reads, median %.0f ms each): p50 %.2f ms "
              "p99 %.2f ms max %.2f ms (target p99 <= 10)\n",
              kAuditBytes >> 20, st.audit_reads, st.audit_read_ms, stall_p50, stall_p99, stall_max);

  long before = rss_kib(child.pid);
  net::io_context idle_ioc;
  std::vector<std::unique_ptr<Ws>> idle;
  auto t0 = Clock::now();
  int registered = connect_idle_hosts(idle_ioc, child.port, hosts, idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rss_kib(child.pid);
  double per_conn = registered > 0 ? static_cast<double>(after - before) / registered : 0.0;
  std::printf("capacity: %d of %d idle hosts registered in %.1f s; server RSS %ld -> %ld KiB, %.1f KiB each (target <= 16)\n",
              registered, hosts, std::chrono::duration<double>(Clock::now() - t0).count(), before, after, per_conn);

  idle.clear();
  stop_server(child);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);

  double unproven = unproven_memory();
  std::printf("unproven memory under both attacks: %.0f MiB (target <= 100)\n", unproven);
  double allocated = unproven_allocated();
  std::printf("allocated memory under pending viewers or chunked bodies: %.0f MiB (target <= 96)\n", allocated);
  char against_proxy[96] = "";
  if (vs_proxy && added_vs_proxy) {
    std::snprintf(against_proxy, sizeof against_proxy, " relay_vs_proxy=%.2f added_p50_vs_proxy=%.2f", *vs_proxy,
                  *added_vs_proxy);
  }
  std::printf(
      "relay_ratio=%.2f added_p50_us=%.1f rss_per_conn_kib=%.1f stall_p99_ms=%.2f unproven_rss_mib=%.0f "
      "unproven_data_mib=%.0f%s\n",
      ratio, added, per_conn, stall_p99, unproven, allocated, against_proxy);
  bool met = per_conn <= 16 && stall_p99 <= 10 && unproven <= 100 && allocated <= 96 && vs_proxy.value_or(1) >= 1.0 &&
             added_vs_proxy.value_or(0) <= 1.0;
  return met ? 0 : 1;
}
