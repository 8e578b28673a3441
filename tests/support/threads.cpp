#include "support/threads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace lw::test {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);  // a thread that ended meanwhile has none
  }
  return names;
}

int threads_named(const std::string& name) {
  const auto names = thread_names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

int this_thread_id() { return static_cast<int>(gettid()); }

bool thread_sleeps(int id) {
  // The state follows the name in parentheses, which may itself hold spaces.
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

}  // namespace lw::test
