// What one host connection on "/ws/host" does with its messages, apart from the
// socket itself: registration, relaying to viewers, audit entries, clean-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/socket_sender.h"
#include "server/state.h"

namespace lw::server {

struct HostLink {
  std::string id;
  std::uint64_t conn = 0;
};

// A registration the known hosts have taken, not yet told to the host.
struct AdmittedRegistration {
  std::string id;
  std::optional<std::uint64_t> save_ticket;  // wait for this save's try first (a new id)
  std::string name, os, version;            // as the host sent them
};

// Handles the first text message. A message that is not a register gets
// error "expected register"; a refused registration gets its error and a close
// frame; both give none and the connection ends.
std::optional<AdmittedRegistration> admit_host_connection(RendezvousState& state, std::string_view text,
                                                          const std::string& ip, const SocketSender& own);

// Once its save (if any) has been tried: the host goes online,
// registered{id} is queued, and the host is logged and audited online.
HostLink start_host_connection(RendezvousState& state, const AdmittedRegistration& admitted, const std::string& ip,
                               const SocketSender& own);

// One later text message: decoded and handled; undecodable ones are logged and dropped.
void handle_host_text(RendezvousState& state, const HostLink& link, const SocketSender& own, std::string_view text);

// One binary message: a 4-byte little-endian sid, then a screen frame that goes,
// without the sid, to that session's viewer when the session is active.
void handle_host_binary(RendezvousState& state, const HostLink& link, std::string message);

// The end of a registered connection: ends its sessions, audits and logs it offline.
void end_host_connection(RendezvousState& state, const HostLink& link, const std::string& ip);

}  // namespace lw::server
