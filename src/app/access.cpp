#include "app/access.h"

#include <algorithm>

namespace lw::app {

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return fail("empty window label pattern");
  LabelPattern p;
  p.source_ = std::string(pattern);
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  // Greedy glob with one backtrack point: the last "*" seen.
  std::string_view pat = source_;
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pat.size() && pat[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<void> AccessAuthority::check(std::string_view command, CommandKind kind, std::string_view window_label,
                                    const RequestOrigin& origin, std::optional<std::string_view> event_target) const {
  if (kind == CommandKind::own) {
    if (origin.local) return ok();
    return fail(refusal_text(command));
  }
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return fail(refusal_text(command));
  for (const CommandGrant& grant : it->second) {
    if (grant.local_only && !origin.local) continue;
    if (grant.events == EventScope::own_window && event_target != window_label) continue;
    if (std::any_of(grant.windows.begin(), grant.windows.end(),
                    [&](const LabelPattern& p) { return p.matches(window_label); }))
      return ok();
  }
  return fail(refusal_text(command));
}

const std::vector<std::string_view>& granted_builtin_commands() {
  static const std::vector<std::string_view> commands = {
      "app.identifier", "app.installer_kind", "app.name",         "app.version",
      "event.emit",     "event.emit_to",      "event.listen",     "event.unlisten",
      "tray.is_shown",  "window.inner_size",  "window.is_visible", "window.labels",
      "window.title",
  };
  return commands;
}

namespace {

Result<CommandGrant> grant_for(std::initializer_list<std::string_view> windows, EventScope events) {
  CommandGrant grant;
  grant.events = events;
  for (std::string_view source : windows) {
    auto pattern = LabelPattern::compile(source);
    if (!pattern) return fail("window label pattern '" + std::string(source) + "': " + pattern.error());
    grant.windows.push_back(std::move(*pattern));
  }
  return grant;
}

}  // namespace

Result<AccessAuthority> make_access_authority() {
  // A remote window shows a page that talks to another PC; what it may do to
  // the program's other windows is kept to nothing: it hears only the events
  // addressed to it and emits only to itself.
  auto everywhere = grant_for({"main", "remote-*"}, EventScope::any);
  auto main_only = grant_for({"main"}, EventScope::any);
  auto own_events = grant_for({"remote-*"}, EventScope::own_window);
  if (!everywhere) return std::move(everywhere).take_error();
  if (!main_only) return std::move(main_only).take_error();
  if (!own_events) return std::move(own_events).take_error();
  ResolvedCommandTable table;
  for (std::string_view command : granted_builtin_commands()) {
    std::vector<CommandGrant>& grants = table[std::string(command)];
    if (!command.starts_with("event.")) {
      grants = {*everywhere};
    } else if (command == "event.emit") {
      grants = {*main_only};  // to every window at once
    } else {
      grants = {*main_only, *own_events};
    }
  }
  return AccessAuthority(std::move(table));
}

}  // namespace lw::app
