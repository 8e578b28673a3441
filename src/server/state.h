// The rendezvous server's one shared state: fixed settings, the live state of
// the running server, the known hosts and the open audit log.
//
// Lock order: `live` before the known hosts when both are held (only the admin
// host listing does); registration takes the known hosts and releases them
// before `live`; a host's departure releases `live` before the known hosts. The
// audit log's lock is only ever held alone. No lock is held across a wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/result.h"
#include "platform/file_lock.h"
#include "server/attempt_windows.h"
#include "server/audit_log.h"
#include "server/awaited_verdicts.h"
#include "server/connect_attempts.h"
#include "server/host_probation.h"
#include "server/known_host_store.h"
#include "server/refusal_log.h"
#include "server/registration_windows.h"
#include "server/socket_sender.h"

namespace lw::server {

struct OnlineHost {
  SocketSender sender;
  std::set<std::uint32_t> sids;  // sessions made for this connection and not removed since
  std::uint64_t conn = 0;        // connection number of this registration
  // Shown by the host's end of its direct channels, whose connects name
  // their far end; given to this connection alone.
  std::string direct_token;
};

struct Session {
  std::string host_id;
  std::string viewer_ip;
  SocketSender sender;        // the viewer connection's queue
  std::uint64_t started = 0;  // Unix seconds: connect time, then admission time
  bool active = false;
  bool awaiting_auth = false;  // a challenge went to the viewer and no auth has answered it yet
  bool challenged = false;     // a challenge went to the viewer: the host's verdict may come
};

struct LiveState {
  std::unordered_map<std::string, OnlineHost> online_hosts;
  std::map<std::uint32_t, Session> sessions;
  ConnectAttempts attempts;  // viewers' connects per client address, /56 and /48
  // Connects of a host's direct channels, per host id and the far end it
  // names (its address_key): none spends the host's own address's. A far end
  // refused stays refused until its minute is over.
  AttemptWindows direct_attempts{AttemptLimits{.keep_at_limit = true}};
  // The same connects per the connection's own address, /56 and /48, with
  // five times a viewer's allowance: whatever far ends a host names, its
  // address opens no more sessions (and audit entries) than that.
  ConnectAttempts direct_by_address{ConnectLimits{.per_address = 100, .per_56 = 200, .per_48 = 300}};
  AwaitedVerdicts verdicts;  // viewers that went while their host's verdict could still come
  std::uint64_t conn_counter = 0;
  // Each run numbers its sessions from 1. A verdict a host owes from before a
  // restart may name a number given again: it comes apart (protocol::HostOwed)
  // and is never applied to a live session.
  std::uint32_t next_sid = 1;
};

struct RendezvousState {
  std::filesystem::path data_dir;
  std::string admin_token;
  std::string admin_token_source;  // for the start log line
  bool trust_proxy = false;
  const Clock* clock = &system_clock();

  std::mutex live_mu;
  LiveState live;

  // Hosts' registrations per id and per client address, new ids apart.
  // Guarded by the known hosts' lock.
  RegistrationWindows registrations;
  // Which known id makes room for a new one at the ceiling; follows the
  // table under the known hosts' lock.
  HostProbation probation;
  // Which refusals the log told of (its own lock, taken after any other).
  RefusalLog refusals;

  // server.lock, held until close_data_folder or the state's end. Declared
  // before the stores so that it goes after them: their destructors make the
  // last writes of hosts.json and audit.log, and only then may another server
  // come in.
  std::optional<platform::FileLock> folder_lock;
  std::unique_ptr<KnownHostStore> known;
  std::unique_ptr<AuditLog> audit;

  std::uint64_t now_unix() const {
    auto s = clock->unix_secs();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }
};

// Settings read from the environment once at start.
struct StateEnv {
  std::optional<std::string> admin_token;  // OSTRANE_ADMIN_TOKEN
  std::optional<std::string> trust_proxy;  // OSTRANE_TRUST_PROXY
  static StateEnv from_process();
};

// Creates the data folder, takes its server.lock (failing when another server
// holds it), loads hosts.json (a bad file gives an empty table), opens
// audit.log for appending and chooses the admin token.
Result<std::shared_ptr<RendezvousState>> load_rendezvous_state(const std::filesystem::path& data_dir,
                                                               const StateEnv& env,
                                                               const Clock& clock = system_clock());

// The server's stop, once nothing uses the known hosts or the audit log any
// more: their last writes (what still waits is tried once more), then
// server.lock goes, so the next server on the folder finds all of it.
void close_data_folder(RendezvousState& state);

// Appends one audit entry stamped with the state's clock.
void append_audit(RendezvousState& state, std::string event, std::optional<std::string> host_id,
                  std::optional<std::uint32_t> sid, std::string ip, std::string detail);

}  // namespace lw::server
