// The viewer's side of signalling, the body of the desktop command p2p_signal:
// post an offer to the partner's topic and wait for the host's answer on a
// reply topic of our own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "p2p/topic_service.h"

namespace lw::p2p {

inline constexpr std::string_view kPartnerNotFound =
    "Partner not found. Check the ID, and that Lanternwick is open on the other PC.";

// When the caller's stop (core/stop_scope.h) ends the wait.
inline constexpr std::string_view kSignalStopped = "signaling stopped";

struct SignalAnswer {
  std::optional<std::string> relay;  // the host's relay address when it begins with "http"
  std::string sdp;

  // {"relay": text or null, "sdp": text}, what the command returns to the page.
  nlohmann::json to_json() const;
};

struct SignalOptions {
  // Counted from the moment the offer has been posted.
  std::chrono::milliseconds answer_wait{12'000};
  SubscribeOptions subscription;
};

// Blocking: subscribes to a fresh reply topic, posts the offer for host `id`,
// then waits for the first answer. Errors: "signaling failed: {cause}" when the
// post fails, kPartnerNotFound when no answer comes in time, kSignalStopped
// when the calling thread's stop token ends the wait first.
Result<SignalAnswer> p2p_signal(std::string_view id, std::string_view sdp, const SignalOptions& options = {});

}  // namespace lw::p2p
