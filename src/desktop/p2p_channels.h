// Direct data channels for pages that have no WebRTC of their own (the viewer
// page in the desktop's windows): the desktop's WebRTC engine opens the channel
// as the viewer would, and the page reaches it through commands and events.
//
// A channel belongs to the window that opened it: only that window may send on
// it or close it, only that window hears its events, and closing the window
// closes its channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "p2p/viewer_signal.h"

namespace lw::desktop {

struct P2pChannelServices {
  // The ICE server list as get_turn_ice_servers gives it.
  std::function<Result<nlohmann::json>()> ice_servers;
  // Begins one signalling attempt (before the offer is made), whose exchange
  // posts the offer for host `id` and waits for its answer.
  std::function<std::unique_ptr<p2p::ViewerSignal>()> begin_signal;
  // An event with a JSON payload to the pages of one window.
  std::function<void(const std::string& window, const std::string& event, const std::string& payload)> emit;
  // How long ICE gathering may take before the offer goes out as it is.
  std::chrono::milliseconds gather_limit{3'000};
  // How long the channel may take to open once the answer is applied.
  std::chrono::milliseconds open_limit{7'000};
};

inline constexpr std::size_t kMaxChannelsPerWindow = 2;

// An open channel: its handle, and the two certificates its connection
// verified, with which the page binds its proof to this channel.
struct OpenedChannel {
  std::uint64_t handle = 0;
  std::string viewer_fingerprint;  // this program's, as "sha-256 AB:CD:…"
  std::string host_fingerprint;    // the far end's, checked against its answer
};

class P2pChannels {
 public:
  explicit P2pChannels(P2pChannelServices services);
  ~P2pChannels();  // closes every channel
  P2pChannels(const P2pChannels&) = delete;
  P2pChannels& operator=(const P2pChannels&) = delete;

  // Blocking: offers a "tq" channel to host `id`, signals it and waits until it
  // is open. The channel's handle and certificates. Ends early when the calling thread's stop
  // (core/stop_scope.h) is requested or close_all() runs, and as soon as the
  // topic service turns out unreachable (the page then falls back at once).
  // Once an answer has come, the window gets "p2p-answered" {attempt} with
  // the page's `attempt`.
  Result<OpenedChannel> open(const std::string& window, const std::string& id, const std::string& attempt = "");
  // Blocking until the message is queued.
  Result<void> send_text(const std::string& window, std::uint64_t handle, std::string text);
  // Sent as DataChannelChunk pieces, as the host sends its binary messages.
  Result<void> send_binary(const std::string& window, std::uint64_t handle, std::string bytes);
  Result<void> close(const std::string& window, std::uint64_t handle);
  void close_window(const std::string& window);
  // Closes every channel and opens no more (the windows are going away);
  // calls still opening end at once.
  void close_all();

 private:
  struct Open;
  std::shared_ptr<Open> owned(const std::string& window, std::uint64_t handle);
  void forget(std::uint64_t handle);
  void drop_hold(const std::string& window);  // with mu_ held
  void shut(const std::shared_ptr<Open>& channel);

  P2pChannelServices services_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Open>> open_;
  std::map<std::string, std::size_t> held_;  // channels (and opening ones) a window holds
  std::set<std::string> closed_windows_;     // labels are never given again
  std::uint64_t next_handle_ = 1;
  bool ended_ = false;
  std::stop_source ending_;  // requested by close_all()
};

}  // namespace lw::desktop
