// What internet exposure is doing now, as the main window shows it.
#pragma once

#include <string>

namespace lw::net {

struct InternetState {
  enum class Kind { Off, Downloading, Starting, Online, Failed };
  Kind kind = Kind::Off;
  std::string text;  // Online: the public https address; Failed: the error

  static InternetState off() { return {}; }
  static InternetState downloading() { return {Kind::Downloading, {}}; }
  static InternetState starting() { return {Kind::Starting, {}}; }
  static InternetState online(std::string url) { return {Kind::Online, std::move(url)}; }
  static InternetState failed(std::string error) { return {Kind::Failed, std::move(error)}; }

  bool operator==(const InternetState&) const = default;
};

// {"state":"off"}, {"state":"downloading"}, {"state":"starting"},
// {"state":"online","url":…}, {"state":"failed","error":…}
std::string internet_state_json(const InternetState& state);

}  // namespace lw::net
