#include "support/threads.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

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

}  // namespace lw::test
