// The viewer's side of signalling, the body of the desktop command p2p_signal:
// post an offer to the partner's topic and wait for the host's answer on a
// reply topic of our own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "p2p/topic_service.h"

namespace lw::p2p {

inline constexpr std::string_view kPartnerNotFound =
    "Partner not found. Check the ID, and that Lanternwick is open on the other PC.";

// When the caller's stop (core/stop_scope.h) ends the wait.
inline constexpr std::string_view kSignalStopped = "signaling stopped";

// The answer's description alone. Its relay address is not passed on: the
// answer is not authenticated, so an address in it may be anyone's.
struct SignalAnswer {
  std::string sdp;

  // {"sdp": text}, what the command returns to the page.
  nlohmann::json to_json() const;
};

struct SignalOptions {
  // Counted from the moment the offer has been posted.
  std::chrono::milliseconds answer_wait{12'000};
  SubscribeOptions subscription;
};

// One signalling attempt, begun before its offer exists: the reply topic is
// subscribed at once, so a topic service that cannot be reached is known while
// the offer is still being made, and the attempt can end then instead of later.
class ViewerSignal {
 public:
  explicit ViewerSignal(SignalOptions options = {});
  ViewerSignal(const ViewerSignal&) = delete;
  ViewerSignal& operator=(const ViewerSignal&) = delete;

  // Requested once the reply topic's first request failed to reach the service.
  std::stop_token unreachable() const { return reach_->failed.get_token(); }
  // "signaling failed: {cause}" once unreachable() is requested, else empty.
  std::string unreachable_error() const;

  // Blocking, once: posts the offer for host `id` and waits for the first
  // answer, as p2p_signal does. The post waits until the reply topic's first
  // request has reached the service (or failed: unreachable_error()), so a
  // service that cannot be reached is not asked twice; a post still running
  // when the service turns out unreachable ends the same way.
  Result<SignalAnswer> exchange(std::string_view id, std::string_view sdp);

 private:
  struct Reach {  // shared with the subscription's thread
    std::mutex mu;
    std::condition_variable changed;
    bool connected = false;
    std::string error;
    std::stop_source failed;
  };
  SignalOptions options_;
  std::string reply_topic_;
  std::shared_ptr<Reach> reach_ = std::make_shared<Reach>();
  Subscription subscription_;  // last: stopped and joined first
};

// Blocking: subscribes to a fresh reply topic, posts the offer for host `id`,
// then waits for the first answer. Errors: "signaling failed: {cause}" when the
// post fails, kPartnerNotFound when no answer comes in time, kSignalStopped
// when the calling thread's stop token ends the wait first.
Result<SignalAnswer> p2p_signal(std::string_view id, std::string_view sdp, const SignalOptions& options = {});

}  // namespace lw::p2p
