// `lanternwick host --set-password | --clear-password | --approval on|off |
// --two-factor setup|off | --show`: the host's security settings on a machine
// without a screen, through the same functions the desktop's settings use.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/utf8.h"
#include "host/config.h"
#include "host/host_lock.h"
#include "host/settings.h"
#include "host/two_factor.h"
#include "main/commands.h"
#include "main/terminal_qr.h"
#include "platform/terminal.h"

namespace lw::cli {

namespace {

constexpr int kCodeTries = 5;

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void prompt(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int failed(const std::string& why) {
  std::fprintf(stderr, "lanternwick host: %s\n", why.c_str());
  return 1;
}

std::optional<std::string> read_visible_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

constexpr const char* kRestartNote = "The host uses this from its next start.";

std::string host_runs() {
  const std::string holder = host::host_lock_holder();
  return "a host is running with these settings" + (holder.empty() ? "" : " (" + holder + ")") +
         "; stop it first (it would write over the change). Nothing changed.";
}

// A running host keeps its record in memory and saves all of it now and then,
// which would undo a change made here; and a host may start while a person
// types. So host.lock is taken only for the write, never while asking: the
// record is read again under it and the change made on what it holds, or
// refused while a host runs.
host::StoreChange store_when_no_host_runs(const std::filesystem::path& path) {
  return [path](const host::ConfigSaver::Edit& change) -> Result<void> {
    LW_TRY_ASSIGN(auto lock, host::take_host_lock());
    if (!lock) return fail(host_runs());
    host::HostConfig fresh = host::load_host_config_from(path);
    LW_TRY(change(fresh));
    return host::save_host_config_to(path, fresh);
  };
}

int set_password(const host::StoreChange& store) {
  prompt("New permanent password (at least 8 characters): ");
  auto first = platform::read_hidden_line();
  if (!first) return failed("no password given");
  prompt("The same password again: ");
  auto second = platform::read_hidden_line();
  if (!second) return failed("no password given");
  if (*first != *second) return failed("the two passwords differ; nothing changed");
  if (auto r = host::set_permanent_password(store, *first); !r) return failed(r.error());
  out("Permanent password set. Viewers who use it are let in without approval.");
  out(kRestartNote);
  return 0;
}

int clear_password(const host::StoreChange& store) {
  if (auto r = host::set_permanent_password(store, std::nullopt); !r) return failed(r.error());
  out("Permanent password removed.");
  out(kRestartNote);
  return 0;
}

int set_approval(const host::StoreChange& store, bool on) {
  if (auto r = host::set_ask_to_accept(store, on); !r) return failed(r.error());
  out(on ? "Approval on: a viewer with the one-time password waits until someone accepts it on this host."
         : "Approval off: a viewer with the one-time password is let in at once.");
  out(kRestartNote);
  return 0;
}

// The key is made from the record as read at the start; the typed code is
// checked against that key, and the record it goes into is read at the write.
int two_factor_setup(const host::HostConfig& at_start, const host::StoreChange& store) {
  auto begun = host::begin_two_factor(host::Locked<host::HostConfig>(at_start));
  if (!begun) return failed(begun.error());
  auto [pending_setup, setup] = std::move(begun).value();
  std::optional<host::PendingTwoFactor> pending = std::move(pending_setup);
  out("Add this key to your authenticator app by scanning the code, or by typing the key.");
  if (auto qr = terminal_qr(setup.otpauth_url)) prompt(*qr);
  out("Address: " + setup.otpauth_url);
  out("Key: " + setup.secret);
  for (int attempt = 0; attempt < kCodeTries; ++attempt) {
    prompt("Code shown by the app: ");
    auto code = read_visible_line();
    if (!code) return failed("no code given; the second factor stays off");
    auto codes = host::confirm_two_factor(store, pending, *code, host::unix_time_secs());
    if (codes) {
      out("Two-factor authentication is on.");
      out("Recovery codes (each works once, in place of a code from the app). Keep them somewhere safe;");
      out("they are not shown again:");
      for (const auto& c : *codes) out("  " + c);
      out(kRestartNote);
      return 0;
    }
    if (!pending) return failed(codes.error());  // expired
    if (codes.error().find("Invalid code") == std::string::npos) return failed(codes.error());
    std::fprintf(stderr, "%s\n", codes.error().c_str());
  }
  return failed("too many wrong codes; the second factor stays off");
}

int two_factor_off(const host::HostConfig& at_start, const host::StoreChange& store) {
  if (!at_start.two_factor) return failed("Two-factor authentication is not enabled.");
  for (int attempt = 0; attempt < kCodeTries; ++attempt) {
    prompt("Code shown by the authenticator app, or a recovery code: ");
    auto code = read_visible_line();
    if (!code) return failed("no code given; the second factor stays on");
    // Checked against the record as it is at the write.
    auto r = host::disable_two_factor(store, *code, host::unix_time_secs());
    if (r) {
      out("Two-factor authentication is off.");
      out(kRestartNote);
      return 0;
    }
    if (r.error().find("Invalid or already used code") == std::string::npos) return failed(r.error());
    std::fprintf(stderr, "%s\n", r.error().c_str());
  }
  return failed("too many wrong codes; the second factor stays on");
}

int show(const host::HostConfig& c, const std::filesystem::path& path) {
  out("Settings: " + path.string());
  out("ID: " + c.id.value_or("(none yet: given at the first connection to a server)"));
  const std::string_view server = lw::utf8::trim(c.server);
  out("Server: " + (server.empty() ? std::string("(none: the host runs its own)") : std::string(server)) +
      (c.run_server ? " (the host runs this server itself)" : ""));
  out("Name: " + c.name);
  out(std::string("Permanent password: ") + (c.permanent ? "set" : "not set"));
  out(std::string("Approval: ") + (c.ask_to_accept ? "on" : "off"));
  if (c.two_factor) {
    out("Two-factor authentication: on (" + std::to_string(c.two_factor->recovery_hashes.size()) +
        " recovery codes left)");
  } else {
    out("Two-factor authentication: off");
  }
  return 0;
}

}  // namespace

int host_settings_command(const HostSettingsAction& action) {
  const std::filesystem::path path = host::host_config_path();
  if (action.kind == HostSettingsAction::Kind::Show) return show(host::load_host_config_from(path), path);
  // Refused at once while a host runs, rather than after the questions; the
  // record read here only shapes the questions.
  host::HostConfig at_start;
  {
    auto lock = host::take_host_lock();
    if (!lock) return failed(lock.error());
    if (!*lock) return failed(host_runs());
    at_start = host::load_host_config_from(path);
  }
  const host::StoreChange store = store_when_no_host_runs(path);
  switch (action.kind) {
    case HostSettingsAction::Kind::SetPassword: return set_password(store);
    case HostSettingsAction::Kind::ClearPassword: return clear_password(store);
    case HostSettingsAction::Kind::Approval: return set_approval(store, action.on);
    case HostSettingsAction::Kind::TwoFactor:
      return action.on ? two_factor_setup(at_start, store) : two_factor_off(at_start, store);
    case HostSettingsAction::Kind::Show: break;
  }
  return 2;
}

}  // namespace lw::cli
