// A rendezvous server played by the test, for a host to connect to: it
// listens on 127.0.0.1 (port 0), answers each register as the test says,
// sends the host what the test gives it, answers pings, and keeps what the
// host sends (the newest texts, and a count of each kind). One host
// connection at a time; its own I/O thread, ended with the object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wait_for.h"

namespace lw::test {

class HostStandIn {
 public:
  // The answer to the register of the n-th connection (from 1): texts sent
  // in order, then the connection is closed or kept.
  struct Answer {
    std::vector<std::string> texts;
    bool close = false;
  };
  using OnRegister = std::function<Answer(int n)>;
  // Makes the i-th of a run of texts (from 0), on the stand-in's thread.
  using Make = std::function<std::string(std::size_t i)>;

  explicit HostStandIn(OnRegister on_register);
  ~HostStandIn();
  HostStandIn(const HostStandIn&) = delete;
  HostStandIn& operator=(const HostStandIn&) = delete;

  std::uint16_t port() const;
  // Sends `count` texts to the connected host, each made just before it goes,
  // after what was given before; nothing when no host is connected.
  void send_each(std::size_t count, Make make);
  void send(std::string text);
  // Texts given to send_each and send, and not yet written to the host.
  std::size_t unsent() const;
  // How many texts of kind `t` the host has sent, over all connections.
  std::size_t count(const std::string& t) const;
  // The newest text the host sent (of the last 1,000) that `match` takes,
  // waiting up to `timeout`; null JSON when none came.
  nlohmann::json wait_message(const std::function<bool(const nlohmann::json&)>& match,
                              std::chrono::milliseconds timeout = kPatience) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lw::test
