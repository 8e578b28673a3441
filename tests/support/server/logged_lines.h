// What the server's logger says while the object lives, for tests of the
// server's log lines (in-process servers, or the stores on their own). The
// logger's sinks may not change while another thread logs: make it before
// the server (or store) whose lines it reads, and let it go after.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/log.h"

namespace lw::test {

struct LoggedLines {
  explicit LoggedLines(std::size_t keep = 256) : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(keep)) {
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
  }
  ~LoggedLines() { std::erase(logger->sinks(), sink); }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;

  // The lines kept, each without its line end.
  std::vector<std::string> lines() const {
    auto all = sink->last_formatted();
    for (auto& l : all) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return all;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  // The lines that hold `what`.
  std::size_t count(const std::string& what) const {
    auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> logger = lw::logger("ostrane_server");
};

}  // namespace lw::test
