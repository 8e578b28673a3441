// The commands the desktop's pages call: one function from (window label, page
// origin, command name, JSON arguments) to a JSON result or an error text. The
// webview bridge hands every call of a page here.
//
// Who may call what: only the program's own pages; the window "main" may call
// every command; any other window ("remote-…", the viewer page) only the
// viewer page's commands: get_turn_ice_servers, p2p_signal and the direct
// channels (p2p_open, p2p_send, p2p_close), each window its own channels only.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "desktop/desktop.h"

namespace lw::desktop {

inline constexpr std::string_view kMainWindowOnly = "Security settings are available only in the main window.";

struct CommandCall {
  std::string window_label;
  std::string page_url;
  bool local_page = false;  // served from the program's own pages
  std::string name;
  std::string args_json = "{}";
};

enum class CommandRun {
  unknown,   // no such command
  inline_,   // quick: runs on the calling thread
  waiting,   // waits on the network, timers or a save of host.json: run it on a worker
};

CommandRun command_run(std::string_view name);

// Runs the command to its end on the calling thread (blocking for the waiting
// ones). The result is a JSON text ("null" for no value).
Result<std::string> run_command(Desktop& desktop, const CommandCall& call);

// The bodies, grouped as the main window's page uses them.
Result<std::string> get_info(Desktop& desktop);
Result<std::string> session_command(Desktop& desktop, const CommandCall& call);
Result<std::string> settings_command(Desktop& desktop, const CommandCall& call);
Result<std::string> two_factor_command(Desktop& desktop, const CommandCall& call);
Result<std::string> network_command(Desktop& desktop, const CommandCall& call);
Result<std::string> p2p_channel_command(Desktop& desktop, const CommandCall& call);

// The window `label` was closed: its direct channels close.
void p2p_window_closed(Desktop& desktop, const std::string& label);
// Closes every direct channel and opens none any more (before the windows go
// away). Commands still running get their errors at once.
void end_p2p_channels(Desktop& desktop);

}  // namespace lw::desktop
