#include "server/state.h"

#include <cstdlib>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "server/admin_token.h"
#include "server/client_ip.h"
#include "server/data_folder_lock.h"

namespace lw::server {

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Below this much free space a save of hosts.json or an audit entry may not fit.
constexpr std::uint64_t kLowSpaceBytes = 64 * 1024;

// A full folder does not stop the server (what it has to write waits in
// memory), but whoever started it should know why its files lag.
void warn_when_full(const std::filesystem::path& data_dir) {
  auto free = platform::free_bytes(data_dir);
  if (!free || *free >= kLowSpaceBytes) return;
  lw::logger("ostrane_server")
      ->warn("data folder {} is full ({} KiB free): changes to hosts.json and audit.log wait in memory until "
             "there is room",
             data_dir.string(), *free / 1024);
}

}  // namespace

StateEnv StateEnv::from_process() { return {env("OSTRANE_ADMIN_TOKEN"), env("OSTRANE_TRUST_PROXY")}; }

Result<std::shared_ptr<RendezvousState>> load_rendezvous_state(const std::filesystem::path& data_dir,
                                                               const StateEnv& env, const Clock& clock) {
  // The folder holds the admin token: keep it private when we make it.
  LW_TRY(platform::create_dirs(data_dir, 0700));
  // Before anything in the folder is read or written; kept by the state.
  LW_TRY_ASSIGN(auto folder_lock, lock_data_folder(data_dir));
  warn_when_full(data_dir);
  auto hosts_file = data_dir / "hosts.json";
  KnownHostTable table;
  if (auto text = platform::read_file(hosts_file)) table = parse_known_hosts(*text);
  // A version before this one stored what a trusted proxy's header said as it
  // was: keep the address it names, without a port, or nothing.
  for (auto& [id, host] : table) {
    if (!host.last_ip.empty()) host.last_ip = forwarded_address(host.last_ip).value_or("");
  }
  LW_TRY_ASSIGN(auto audit, AuditLog::open(data_dir / "audit.log"));
  LW_TRY_ASSIGN(auto token, choose_admin_token(data_dir, env.admin_token));

  auto state = std::make_shared<RendezvousState>();
  state->data_dir = data_dir;
  state->admin_token = std::move(token.value);
  state->admin_token_source = std::move(token.source);
  state->trust_proxy = env.trust_proxy && *env.trust_proxy == "1";
  state->clock = &clock;
  state->folder_lock.emplace(std::move(folder_lock));
  state->known = std::make_unique<KnownHostStore>(hosts_file, std::move(table));
  state->probation.rebuild(state->known->table());
  state->audit = std::move(audit);
  return state;
}

void close_data_folder(RendezvousState& state) {
  if (state.known) state.known->flush_all();
  state.known.reset();
  state.audit.reset();
  state.folder_lock.reset();
}

void append_audit(RendezvousState& state, std::string event, std::optional<std::string> host_id,
                  std::optional<std::uint32_t> sid, std::string ip, std::string detail) {
  state.audit->append(AuditEntry{state.now_unix(), std::move(event), std::move(host_id), sid,
                                 std::move(ip), std::move(detail)});
}

}  // namespace lw::server
