#include "net/internet_state.h"

#include <nlohmann/json.hpp>

namespace lw::net {

std::string internet_state_json(const InternetState& state) {
  nlohmann::ordered_json out;
  switch (state.kind) {
    case InternetState::Kind::Off:
      out["state"] = "off";
      break;
    case InternetState::Kind::Downloading:
      out["state"] = "downloading";
      break;
    case InternetState::Kind::Starting:
      out["state"] = "starting";
      break;
    case InternetState::Kind::Online:
      out["state"] = "online";
      out["url"] = state.text;
      break;
    case InternetState::Kind::Failed:
      out["state"] = "failed";
      out["error"] = state.text;
      break;
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lw::net
