// A stand-in for the tunnel client: a shell script that records its arguments
// and pid, starts a grandchild in its group, prints the address lines on its
// error output, prints what the test writes to "<dir>/say" and exits when the
// test touches "<dir>/exit".
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lw::test {

inline std::string fake_tunnel_script(const std::filesystem::path& dir, std::size_t padding = 0) {
  const std::string d = dir.string();
  std::string script = "#!/bin/sh\n"
                       "echo \"$@\" > '" + d + "/args'\n"
                       "echo $$ >> '" + d + "/pids'\n"
                       "sleep 1000 2>/dev/null & echo $! >> '" + d + "/sleepers'\n"
                       "echo 'INF Requesting new quick Tunnel on trycloudflare.com...' >&2\n"
                       "echo 'INF |  https://alpha-beta.trycloudflare.com  |' >&2\n"
                       "while [ ! -e '" + d + "/exit' ]; do\n"
                       "  if [ -e '" + d + "/say' ]; then cat '" + d + "/say' >&2; rm -f '" + d + "/say'; fi\n"
                       "  sleep 0.02\n"
                       "done\n"
                       "rm -f '" + d + "/exit'\n"
                       "echo 'INF bye' >&2\n";
  // Comment bytes, for tests that need a file of some size.
  if (padding > script.size() + 2) script += "#" + std::string(padding - script.size() - 2, 'x') + "\n";
  return script;
}

inline std::vector<int> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Gone, or a zombie waiting for a parent that is not ours.
inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Polls `done` every 10 ms for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace lw::test
