// What the headless host does on the network beside its server connection:
// answers LAN discovery queries, exposes its in-process server to the internet
// when Internet access is on, and runs the upkeep threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/shared_records.h"

namespace lw::cli {

struct HostReachOptions {
  host::SharedConfig config;
  host::CommandSender commands;
  bool server_running = false;  // the in-process rendezvous server runs
  std::function<void(const std::string&)> say;  // one status line
};

// Turns Internet access on or off in the settings; turning it on makes a team
// code when none is stored. The caller saves.
void set_internet_access(host::HostConfig& config, bool on);

class HostReach {
 public:
  explicit HostReach(HostReachOptions options);
  // Stops the tunnel client (and reaps it) and the LAN responder.
  ~HostReach();
  HostReach(const HostReach&) = delete;
  HostReach& operator=(const HostReach&) = delete;

  // The id the rendezvous server gave this host in this run.
  void registered(const std::string& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::cli
