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
                                    const RequestOrigin& origin) const {
  if (kind == CommandKind::own) {
    if (origin.local) return ok();
    return fail(refusal_text(command));
  }
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return fail(refusal_text(command));
  for (const CommandGrant& grant : it->second) {
    if (grant.local_only && !origin.local) continue;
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
      "window.inner_size", "window.is_visible", "window.labels",  "window.title",
  };
  return commands;
}

Result<AccessAuthority> make_access_authority() {
  ResolvedCommandTable table;
  for (std::string_view command : granted_builtin_commands()) {
    CommandGrant grant;
    for (std::string_view source : {"main", "remote-*"}) {
      auto pattern = LabelPattern::compile(source);
      if (!pattern) return fail("window label pattern '" + std::string(source) + "': " + pattern.error());
      grant.windows.push_back(std::move(*pattern));
    }
    table[std::string(command)] = {std::move(grant)};
  }
  return AccessAuthority(std::move(table));
}

}  // namespace lw::app
