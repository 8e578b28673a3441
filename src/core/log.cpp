#include "core/log.h"

#include <mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/terminal.h"
#include "core/utf8.h"

namespace lw {

namespace {

// Standard error with spdlog's colours (on a colour terminal, as its own colour
// sink decides), but each line built whole first and written at once: spdlog's
// sink writes a line in five pieces, and a line on standard output could land
// between them.
class TerminalSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  TerminalSink()
      : colours_(spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal()) {}

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    msg.color_range_start = 0;
    msg.color_range_end = 0;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view text(formatted.data(), formatted.size());
    if (!colours_ || msg.color_range_end <= msg.color_range_start) {
      write_terminal(stderr, text);
      return;
    }
    std::string line;
    line.reserve(text.size() + 16);
    line += text.substr(0, msg.color_range_start);
    line += colour_of(msg.level);
    line += text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start);
    line += "\033[m";
    line += text.substr(msg.color_range_end);
    write_terminal(stderr, line);
  }
  void flush_() override {}

  // spdlog's own colours per level.
  static std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "\033[37m";
      case spdlog::level::debug:
        return "\033[36m";
      case spdlog::level::info:
        return "\033[32m";
      case spdlog::level::warn:
        return "\033[33m\033[1m";
      case spdlog::level::err:
        return "\033[31m\033[1m";
      case spdlog::level::critical:
        return "\033[1m\033[41m";
      default:
        return "\033[m";
    }
  }

  const bool colours_;
};

// One sink for every logger, made when the first logger is.
std::shared_ptr<TerminalSink> terminal_sink() {
  static const auto sink = std::make_shared<TerminalSink>();
  return sink;
}

std::once_flag env_once;
void load_env() {
  std::call_once(env_once, [] {
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
  });
}
}  // namespace

void init_logging() { load_env(); }

namespace {

// A code point a terminal takes as a command: C0, DEL, C1.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

std::string escaped(std::string_view text, bool backslash_too) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](std::string_view bytes) {
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t bad = 1;
    const std::size_t n = utf8::decode(text, i, &cp, &bad);
    if (n == 0) {
      escape(text.substr(i, bad));
      i += bad;
    } else {
      if (is_control(cp) || (backslash_too && cp == '\\')) escape(text.substr(i, n));
      else out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escaped(text, true); }

std::string escape_controls(std::string_view text) { return escaped(text, false); }

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  load_env();
  if (auto existing = spdlog::get(name)) return existing;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, terminal_sink());
  spdlog::initialize_logger(made);
  // Loggers made after the environment was read take its level for their name.
  spdlog::cfg::load_env_levels();
  return made;
}

}  // namespace lw
