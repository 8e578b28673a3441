// The direct channels of pages without WebRTC of their own: p2p_open {id, attempt?}
// (answered {handle, viewer_fingerprint, host_fingerprint}), p2p_send {handle,
// text} or {handle, binary: base64}, p2p_close {handle}.
#include <system_error>

#include "desktop/command_args.h"
#include "desktop/commands.h"
#include "desktop/json_out.h"
#include "desktop/p2p_channels.h"
#include "p2p/base64.h"

namespace lw::desktop {

namespace {

Result<std::shared_ptr<P2pChannels>> channels_of(Desktop& d) {
  std::lock_guard lock(d.p2p_mu);
  if (d.p2p_ended) return fail("Lanternwick is closing.");
  if (!d.p2p) {
    P2pChannelServices s;
    s.ice_servers = d.services.turn_ice_servers;
    s.begin_signal = d.services.begin_p2p_signal;
    s.emit = [&d](const std::string& window, const std::string& event, const std::string& payload) {
      if (d.windows) d.windows->emit_to(window, event, payload);
    };
    try {
      d.p2p = std::make_shared<P2pChannels>(std::move(s));
    } catch (const std::system_error& e) {  // its thread did not start
      return fail(std::string("Could not open a direct connection: ") + e.what());
    }
  }
  return d.p2p;
}

}  // namespace

Result<std::string> p2p_channel_command(Desktop& desktop, const CommandCall& call) {
  CommandArgs args(call.name, call.args_json);
  LW_TRY_ASSIGN(auto channels, channels_of(desktop));
  if (call.name == "p2p_open") {
    LW_TRY_ASSIGN(std::string id, args.string("id"));
    LW_TRY_ASSIGN(std::optional<std::string> attempt, args.optional_string("attempt"));
    LW_TRY_ASSIGN(OpenedChannel opened, channels->open(call.window_label, id, attempt.value_or("")));
    nlohmann::ordered_json out;
    out["handle"] = opened.handle;
    out["viewer_fingerprint"] = opened.viewer_fingerprint;
    out["host_fingerprint"] = opened.host_fingerprint;
    return json_text(out);
  }
  LW_TRY_ASSIGN(std::uint32_t handle, args.u32("handle"));
  if (call.name == "p2p_close") {
    LW_TRY(channels->close(call.window_label, handle));
    return std::string("null");
  }
  // p2p_send
  LW_TRY_ASSIGN(std::optional<std::string> text, args.optional_string("text"));
  if (text) {
    LW_TRY(channels->send_text(call.window_label, handle, std::move(*text)));
    return std::string("null");
  }
  LW_TRY_ASSIGN(std::string encoded, args.string("binary"));
  auto bytes = p2p::base64_decode(encoded);
  if (!bytes) return fail("`p2p_send`: binary is not base64.");
  LW_TRY(channels->send_binary(call.window_label, handle, std::move(*bytes)));
  return std::string("null");
}

void p2p_window_closed(Desktop& desktop, const std::string& label) {
  std::shared_ptr<P2pChannels> channels;
  {
    std::lock_guard lock(desktop.p2p_mu);
    channels = desktop.p2p;
  }
  if (channels) channels->close_window(label);
}

void end_p2p_channels(Desktop& desktop) {
  std::shared_ptr<P2pChannels> channels;
  {
    std::lock_guard lock(desktop.p2p_mu);
    desktop.p2p_ended = true;
    channels.swap(desktop.p2p);
  }
  // A command still using them holds them until it returns (it opens nothing
  // more and its waits end now); the last one to let go joins their thread.
  if (channels) channels->close_all();
}

}  // namespace lw::desktop
