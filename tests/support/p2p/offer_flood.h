// Junk on a host's signalling topic at a steady rate, as someone who knows the
// host's id could post it: invalid offers of every kind, and well-formed offers
// of peer connections that are gone (replays of a few real offers under new
// reply topics, and, when asked, offers minted from them with fresh ICE
// credentials, which no check can tell from a genuine viewer's).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/p2p/topic_service_stand_in.h"

namespace lw::test {

// Offers made by real webrtcbin peers that are closed at once.
std::vector<std::string> dead_offer_sdps(int n);

class OfferFlood {
 public:
  struct Options {
    int per_second = 100;
    double minted_per_second = 0;  // part of per_second
  };
  struct Counts {
    std::uint64_t invalid = 0, replayed = 0, minted = 0;
  };

  // Starts publishing at once on `topic`, cycling through `offers`.
  OfferFlood(TopicServiceStandIn& service, std::string topic, std::vector<std::string> offers, Options options);
  ~OfferFlood();  // stops
  OfferFlood(const OfferFlood&) = delete;
  OfferFlood& operator=(const OfferFlood&) = delete;

  Counts counts() const;
  // Whether `topic` is a reply topic of one of the flood's offers.
  bool is_ours(const std::string& topic) const;

 private:
  void run(std::stop_token stop);
  std::string next_offer(std::uint64_t n, bool mint);

  TopicServiceStandIn& service_;
  std::string topic_;
  std::vector<std::string> offers_;
  Options options_;
  std::atomic<std::uint64_t> invalid_{0}, replayed_{0}, minted_{0};
  mutable std::mutex mu_;
  std::unordered_set<std::string> replies_;  // of the well-formed offers
  std::jthread thread_;
};

}  // namespace lw::test
