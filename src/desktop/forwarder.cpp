#include "desktop/forwarder.h"

#include "host/host_url.h"

namespace lw::desktop {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::optional<std::string> status_text_for(const host::HostStatusEvent& event) {
  if (std::holds_alternative<host::status::Connecting>(event)) return std::string("Connecting\u2026");
  if (std::holds_alternative<host::status::Registered>(event)) return std::string("Ready");
  if (auto* d = std::get_if<host::status::Disconnected>(&event)) return "Offline: " + d->reason;
  return std::nullopt;
}

void forward_host_event(AppState& state, const ForwarderHooks& hooks, const host::HostStatusEvent& event) {
  if (auto* r = std::get_if<host::status::Registered>(&event)) {
    {
      std::lock_guard lock(state.registered_id->mu);
      state.registered_id->value = r->id;
    }
    // Direct viewers are bridged to the server this host is registered on now
    // (a team code may have moved it since the start).
    std::string host_url = r->server;
    if (host_url.empty()) {
      std::lock_guard lock(state.config->mu);
      host_url = host::host_socket_url(state.config->value);
    }
    const std::string viewer_address = replace_all(host_url, "/ws/host", "/ws/viewer");
    if (hooks.set_listen_target) hooks.set_listen_target(r->id, viewer_address, r->direct_token);
  }
  if (auto text = status_text_for(event)) {
    std::lock_guard lock(state.status->mu);
    state.status->value = std::move(*text);
  }
  if (std::holds_alternative<host::status::ApprovalRequest>(event) && hooks.windows)
    hooks.windows->bring_main_forward();
  if (hooks.windows) hooks.windows->emit("host-event", host::status_event_json(event));
  if (hooks.after) hooks.after(event);
}

}  // namespace lw::desktop
