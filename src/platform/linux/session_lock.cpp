#include "platform/session_lock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/child_signals.h"

extern char** environ;

namespace lw::platform {

namespace {

// The first executable file named `name` in the folders of `search_path`.
std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string dir(search_path.substr(start, end - start));
    start = end + 1;
    // An empty entry means the working folder; a locker is never taken from there.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// This process's environment with PATH replaced when asked.
std::vector<std::string> child_environment(const std::optional<std::string>& search_path) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (search_path && entry.starts_with("PATH=")) continue;
    env.emplace_back(entry);
  }
  if (search_path) env.push_back("PATH=" + *search_path);
  return env;
}

// Runs `argv` (argv[0] looked up on the search path, no shell) with its output
// discarded and waits for it, killing it after `timeout`.
Result<void> run_locker(const std::vector<std::string>& argv, const SessionLockerOptions& options) {
  const char* own_path = std::getenv("PATH");
  std::string search = options.search_path.value_or(own_path ? own_path : "/usr/local/bin:/usr/bin:/bin");
  auto program = find_on_path(argv[0], search);
  if (!program) return fail(argv[0] + " was not found");

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = child_environment(options.search_path);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so a locker that hangs is killed with whatever it started.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // What this program ignores for its own sake has its default handling there.
  sigset_t deflt;
  sigemptyset(&deflt);
  for (int sig : kIgnoredForThisProgramOnly) sigaddset(&deflt, sig);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attrs, 0);
  posix_spawnattr_setsigdefault(&attrs, &deflt);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, program->c_str(), &actions, &attrs, args.data(), env.data());
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail("could not start " + argv[0] + ": " + std::strerror(err));

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return fail("could not wait for " + argv[0] + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(argv[0] + " did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  return fail(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

class CommandSessionLocker final : public SessionLocker {
 public:
  explicit CommandSessionLocker(SessionLockerOptions options) : options_(std::move(options)) {}

  Result<void> lock() override {
    auto first = run_locker({"loginctl", "lock-session"}, options_);
    if (first) return {};
    auto second = run_locker({"xdg-screensaver", "lock"}, options_);
    if (second) return {};
    return fail(first.error() + "; " + second.error());
  }

 private:
  SessionLockerOptions options_;
};

}  // namespace

std::unique_ptr<SessionLocker> make_session_locker(SessionLockerOptions options) {
  return std::make_unique<CommandSessionLocker>(std::move(options));
}

}  // namespace lw::platform
