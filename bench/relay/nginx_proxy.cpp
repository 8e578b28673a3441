/*
 * Runs nginx as a child process that forwards websocket traffic from a loopback port to a given
 * upstream port. find_program locates an nginx executable. start writes a config into a
 * per-process temporary directory, spawns nginx and polls until it listens, exits or logs a bind
 * failure, retrying on new ports. stop sends SIGTERM and falls back to SIGKILL, and the destructor
 * calls stop and deletes the directory. A pid_ of -1 means there is no live child.
 */
#include "nginx_proxy.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/held_ports.h"

extern char** environ;

namespace lw::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file; a file that cannot be opened yields an empty string.
std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The websocket proxy of nginx's own documentation, nothing tuned.
std::string config(const fs::path& dir, std::uint16_t port, std::uint16_t upstream) {
  // Every path points into dir, so the pid, log and temp files stay there; daemon off keeps the
  // master as the spawned child, so waitpid and kill reach it.
  const std::string d = dir.string();
  std::ostringstream c;
  c << "daemon off;\n"
    << "worker_processes auto;\n"
    << "pid " << d << "/nginx.pid;\n"
    << "error_log " << d << "/error.log warn;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  access_log off;\n"
    << "  client_body_temp_path " << d << "/client_body;\n"
    << "  proxy_temp_path " << d << "/proxy;\n"
    << "  fastcgi_temp_path " << d << "/fastcgi;\n"
    << "  uwsgi_temp_path " << d << "/uwsgi;\n"
    << "  scgi_temp_path " << d << "/scgi;\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << "    location / {\n"
    << "      proxy_pass http://127.0.0.1:" << upstream << ";\n"
    << "      proxy_http_version 1.1;\n"
    << "      proxy_set_header Upgrade $http_upgrade;\n"
    << "      proxy_set_header Connection \"upgrade\";\n"
    << "      proxy_read_timeout 1h;\n"
    << "      proxy_send_timeout 1h;\n"
    << "    }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

// Drops trailing newlines, then returns the last line, e.g. "a\nb\n\n" gives "b".
std::string tail_of(const fs::path& file) {
  std::string text = text_of(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

// PATH entries are tried in order, skipping empty ones, then the two sbin directories; the first
// executable nginx wins.
std::optional<fs::path> NginxProxy::find_program() {
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string d; std::getline(s, d, ':');) {
      if (!d.empty()) dirs.emplace_back(d);
    }
  }
  // Debian puts it in sbin, which a user's PATH may lack.
  dirs.emplace_back("/usr/sbin");
  dirs.emplace_back("/usr/local/sbin");
  for (const auto& d : dirs) {
    auto p = d / "nginx";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

Result<std::unique_ptr<NginxProxy>> NginxProxy::start(const fs::path& program, std::uint16_t upstream_port) {
  std::unique_ptr<NginxProxy> proxy(new NginxProxy);
  // The pid in the name keeps concurrent runs apart; a leftover directory with the same name is
  // removed first.
  proxy->dir_ = fs::temp_directory_path() / ("lw-bench-nginx-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(proxy->dir_, ec);
  fs::create_directories(proxy->dir_, ec);
  // The error_code overload clears ec on success, so only a failed create_directories stops start.
  if (ec) return fail("cannot create " + proxy->dir_.string() + ": " + ec.message());
  const fs::path conf = proxy->dir_ / "nginx.conf";
  const fs::path log = proxy->dir_ / "error.log";
  // nginx takes its port by number (never 0), and while another program holds
  // it, tries again for a while before it exits: it is ready once it holds its
  // port, and started again on another one once its log says it cannot bind.
  std::string why;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::uint16_t port = lw::test::port_to_offer();
    // Truncating both files each attempt means the bind-failure search sees only this attempt's
    // log.
    std::ofstream(conf, std::ios::trunc) << config(proxy->dir_, port, upstream_port);
    std::ofstream(log, std::ios::trunc).flush();
    std::vector<std::string> args = {program.string(), "-p", proxy->dir_.string() + "/", "-c", conf.string(),
                                     "-e", log.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      return fail("cannot run " + program.string());
    }
    proxy->pid_ = pid;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      int status = 0;
      // The child has been reaped here, so pid_ is cleared to keep stop from signalling that pid.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        proxy->pid_ = -1;
        why = "nginx exited at start: " + tail_of(log);
        break;
      }
      if (lw::test::holds_port(pid, lw::test::Transport::Tcp, port)) {
        proxy->port_ = port;
        return proxy;
      }
      if (text_of(log).find("bind() to 127.0.0.1:" + std::to_string(port) + " failed") != std::string::npos) {
        why = "nginx could not bind port " + std::to_string(port) + ": " + tail_of(log);
        // stop ends the nginx that would keep retrying and leaves pid_ at -1, so the next attempt
        // picks a new port.
        proxy->stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached with pid_ set only when nginx ran past the deadline; the proxy's destructor then
    // stops it.
    if (proxy->pid_ > 0) return fail("nginx did not listen within 10 s: " + tail_of(log));
  }
  // After ten failed attempts, why holds the last reason.
  return fail(why);
}

void NginxProxy::stop() {
  if (pid_ > 0) {
    // Fast shutdown: the master ends its workers, then itself.
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 500 polls of 10 ms allow about 5 s before SIGKILL.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Reset in every case, so repeated calls and the destructor send no signal.
  pid_ = -1;
}

NginxProxy::~NginxProxy() {
  stop();
  std::error_code ec;
  // Removal errors are ignored.
  fs::remove_all(dir_, ec);
}

}  // namespace lw::bench
