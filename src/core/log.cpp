#include "core/log.h"

#include <mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace lw {

namespace {
std::once_flag env_once;
void load_env() {
  std::call_once(env_once, [] {
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
  });
}
}  // namespace

void init_logging() { load_env(); }

std::string printable(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  load_env();
  if (auto existing = spdlog::get(name)) return existing;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = spdlog::stderr_color_mt(name);
  // Loggers made after the environment was read take its level for their name.
  spdlog::cfg::load_env_levels();
  return made;
}

}  // namespace lw
