// Which page may call which command: window-label globs, local pages only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::app {

// A glob over a whole window label, case-sensitive; "*" is any run of characters
// (the empty run too) and no other character is special.
class LabelPattern {
 public:
  // Fails on an empty pattern (it could match nothing a window may be called).
  static Result<LabelPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// Where the calling page came from: the program's own pages, or an address.
struct RequestOrigin {
  bool local = false;
  std::string url;  // the page's address (for logs; grants name no remote address here)
};

// Which windows' events an event command may concern.
enum class EventScope {
  any,          // those for all windows and any one window's
  own_window,   // only those addressed to the calling window itself
};

struct CommandGrant {
  bool local_only = true;
  std::vector<LabelPattern> windows;
  EventScope events = EventScope::any;
};

// The built-in commands of the webview layer that pages may call, each with
// its grants: the read-only and event commands, for windows "main" and
// "remote-*", local pages only. A remote window's event calls are held to its
// own events: it emits to no other window and hears nothing addressed to
// another window or to all of them.
using ResolvedCommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

enum class CommandKind {
  builtin,  // one of the webview layer's own commands ("event.listen")
  own,      // one of the program's commands ("get_info")
};

class AccessAuthority {
 public:
  explicit AccessAuthority(ResolvedCommandTable allowed) : allowed_(std::move(allowed)) {}

  // Built-in commands must be listed with a grant whose context, window
  // pattern and event scope match; the program's own commands pass from every
  // local page and are refused to remote ones. `event_target` is the window
  // whose events an event command concerns (none: every window's, as emit
  // and a listen without a target do). Refusal: "Command {name} not allowed by ACL".
  Result<void> check(std::string_view command, CommandKind kind, std::string_view window_label,
                     const RequestOrigin& origin,
                     std::optional<std::string_view> event_target = std::nullopt) const;

  const ResolvedCommandTable& allowed() const { return allowed_; }

 private:
  ResolvedCommandTable allowed_;
};

std::string refusal_text(std::string_view command);

// The webview layer's built-in commands that the grant admits, in key order.
const std::vector<std::string_view>& granted_builtin_commands();

// The table and authority of this program: every granted built-in command for
// windows "main" and "remote-*", local pages only; the event commands of
// "remote-*" windows for their own events, and no emit to all windows.
Result<AccessAuthority> make_access_authority();

}  // namespace lw::app
