#include "p2p/viewer_signal.h"

#include <utility>

#include "core/stop_scope.h"

#include "p2p/signal_payload.h"
#include "p2p/topics.h"

namespace lw::p2p {

nlohmann::json SignalAnswer::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["sdp"] = sdp;
  return out;
}

ViewerSignal::ViewerSignal(SignalOptions options) : options_(std::move(options)), reply_topic_(new_reply_topic()) {
  SubscribeOptions subscribe = options_.subscription;
  subscribe.on_first_connected = [reach = reach_] {
    std::lock_guard lock(reach->mu);
    reach->connected = true;
    reach->changed.notify_all();
  };
  // The attempt is over: its subscription ends too, rather than asking again.
  subscribe.on_first_failure = [reach = reach_](const std::string& cause) {
    {
      std::lock_guard lock(reach->mu);
      reach->error = "signaling failed: " + cause;
      reach->changed.notify_all();
    }
    reach->failed.request_stop();
    return false;
  };
  // Subscribed before the offer goes out, so an early answer is not missed;
  // the subscription ends with this object whatever the outcome.
  subscription_ = start_subscription(reply_topic_, std::move(subscribe));
}

std::string ViewerSignal::unreachable_error() const {
  std::lock_guard lock(reach_->mu);
  return reach_->error;
}

Result<SignalAnswer> ViewerSignal::exchange(std::string_view id, std::string_view sdp) {
  // A caller that gives up ends the subscription, which ends the wait below.
  const std::stop_token stop = current_stop_token();
  std::stop_callback give_up(stop, [this] { subscription_.request_stop(); });

  if (subscription_.running()) {
    // Bounded by the subscription's connect time-out.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(reach_->mu);
      reach_->changed.notify_all();
    });
    std::unique_lock lock(reach_->mu);
    reach_->changed.wait(lock, [&] { return stop.stop_requested() || reach_->connected || !reach_->error.empty(); });
  }
  if (stop.stop_requested()) return fail(std::string(kSignalStopped));
  if (unreachable().stop_requested()) return fail(unreachable_error());

  Envelope offer{"offer", reply_topic_, std::string(sdp), ""};
  {
    // The post ends early when the caller gives up or the service is known unreachable.
    std::stop_source post_stop;
    std::stop_callback caller(stop, [&post_stop] { post_stop.request_stop(); });
    std::stop_callback unreached(unreachable(), [&post_stop] { post_stop.request_stop(); });
    const StopScope scope(post_stop.get_token());
    if (auto posted = post_signal(p2p_topic(id), encode_signal_payload(offer)); !posted) {
      if (stop.stop_requested()) return fail(std::string(kSignalStopped));
      if (unreachable().stop_requested()) return fail(unreachable_error());
      return std::move(posted).take_error();
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.answer_wait;
  for (;;) {
    RecvStatus status = RecvStatus::Value;
    auto text = subscription_.messages().recv_until(deadline, &status);
    if (!text) break;  // the deadline passed or the subscription ended
    auto envelope = decode_signal_payload(*text);
    if (!envelope || envelope->t != "answer") continue;
    return SignalAnswer{std::move(envelope->sdp)};
  }
  if (stop.stop_requested()) return fail(std::string(kSignalStopped));
  return fail(std::string(kPartnerNotFound));
}

Result<SignalAnswer> p2p_signal(std::string_view id, std::string_view sdp, const SignalOptions& options) {
  ViewerSignal signal(options);
  return signal.exchange(id, sdp);
}

}  // namespace lw::p2p
