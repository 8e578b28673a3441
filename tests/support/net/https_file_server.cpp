#include "support/net/https_file_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace lw::test {

namespace {

namespace fs = std::filesystem;

}  // namespace

Result<std::unique_ptr<HttpsFileServer>> HttpsFileServer::start(const fs::path& workdir) {
  std::unique_ptr<HttpsFileServer> server(new HttpsFileServer);
  const fs::path tls = workdir / "tls";
  fs::create_directories(tls);
  server->docroot_ = workdir / "www";
  fs::create_directories(server->docroot_);
  server->ca_ = std::make_unique<TestCa>();
  server->ca_file_ = server->ca_->ca_file();
  const std::string d = tls.string();
  std::ofstream(tls / "server.pem") << server->ca_->server_cert_pem;
  std::ofstream(tls / "server.key") << server->ca_->server_key_pem;

  const fs::path log = tls / "s_server.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, server->docroot_.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                   "-cert",   d + "/server.pem", "-key", d + "/server.key", "-WWW"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("cannot start openssl s_server");
  server->pid_ = pid;

  // s_server prints the address it accepts on once it listens: at once here,
  // after seconds on a machine whose every core is busy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if (auto at = s.find("ACCEPT 127.0.0.1:"); at != std::string::npos) server->port_ = std::atoi(s.c_str() + at + 17);
    if (server->port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (server->port_ == 0) return fail("openssl s_server did not start");
  return server;
}

HttpsFileServer::~HttpsFileServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsFileServer::url(std::string_view file) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(file);
}

}  // namespace lw::test
