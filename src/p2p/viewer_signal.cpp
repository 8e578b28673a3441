#include "p2p/viewer_signal.h"

#include "core/stop_scope.h"

#include "p2p/signal_payload.h"
#include "p2p/topics.h"

namespace lw::p2p {

nlohmann::json SignalAnswer::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["relay"] = relay ? nlohmann::json(*relay) : nlohmann::json(nullptr);
  out["sdp"] = sdp;
  return out;
}

Result<SignalAnswer> p2p_signal(std::string_view id, std::string_view sdp, const SignalOptions& options) {
  const std::string reply_topic = new_reply_topic();
  // Subscribed before the offer goes out, so an early answer is not missed;
  // the subscription ends with this scope whatever the outcome.
  Subscription subscription = start_subscription(reply_topic, options.subscription);
  // A caller that gives up ends the subscription, which ends the wait below.
  const std::stop_token stop = current_stop_token();
  std::stop_callback give_up(stop, [&subscription] { subscription.request_stop(); });

  Envelope offer{"offer", reply_topic, std::string(sdp), ""};
  if (auto posted = post_signal(p2p_topic(id), encode_signal_payload(offer)); !posted) {
    if (stop.stop_requested()) return fail(std::string(kSignalStopped));
    return std::move(posted).take_error();
  }

  const auto deadline = std::chrono::steady_clock::now() + options.answer_wait;
  for (;;) {
    RecvStatus status = RecvStatus::Value;
    auto text = subscription.messages().recv_until(deadline, &status);
    if (!text) break;  // the deadline passed or the subscription ended
    auto envelope = decode_signal_payload(*text);
    if (!envelope || envelope->t != "answer") continue;
    SignalAnswer answer;
    if (envelope->relay.starts_with("http")) answer.relay = std::move(envelope->relay);
    answer.sdp = std::move(envelope->sdp);
    return answer;
  }
  if (stop.stop_requested()) return fail(std::string(kSignalStopped));
  return fail(std::string(kPartnerNotFound));
}

}  // namespace lw::p2p
