// `lanternwick host --set-password | --clear-password | --approval on|off |
// --two-factor setup|off | --show`: the host's security settings on a machine
// without a screen, through the same functions the desktop's settings use.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/utf8.h"
#include "host/config.h"
#include "host/settings.h"
#include "host/two_factor.h"
#include "main/commands.h"
#include "main/terminal_qr.h"
#include "platform/file_lock.h"
#include "platform/files.h"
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

int set_password(host::Locked<host::HostConfig>& config, const std::filesystem::path& path) {
  prompt("New permanent password (at least 8 characters): ");
  auto first = platform::read_hidden_line();
  if (!first) return failed("no password given");
  prompt("The same password again: ");
  auto second = platform::read_hidden_line();
  if (!second) return failed("no password given");
  if (*first != *second) return failed("the two passwords differ; nothing changed");
  if (auto r = host::set_permanent_password(config, path, *first); !r) return failed(r.error());
  out("Permanent password set. Viewers who use it are let in without approval.");
  out(kRestartNote);
  return 0;
}

int clear_password(host::Locked<host::HostConfig>& config, const std::filesystem::path& path) {
  if (auto r = host::set_permanent_password(config, path, std::nullopt); !r) return failed(r.error());
  out("Permanent password removed.");
  out(kRestartNote);
  return 0;
}

int set_approval(host::Locked<host::HostConfig>& config, const std::filesystem::path& path, bool on) {
  if (auto r = host::set_ask_to_accept(config, path, on); !r) return failed(r.error());
  out(on ? "Approval on: a viewer with the one-time password waits until someone accepts it on this host."
         : "Approval off: a viewer with the one-time password is let in at once.");
  out(kRestartNote);
  return 0;
}

int two_factor_setup(host::Locked<host::HostConfig>& config, const std::filesystem::path& path) {
  auto begun = host::begin_two_factor(config);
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
    auto codes = host::confirm_two_factor(config, path, pending, *code, host::unix_time_secs());
    if (codes) {
      out("Two-factor authentication is on.");
      out("Recovery codes (each works once, in place of a code from the app). Keep them somewhere safe;");
      out("they are not shown again:");
      for (const auto& c : *codes) out("  " + c);
      out(kRestartNote);
      return 0;
    }
    if (!pending) return failed(codes.error());  // expired
    std::fprintf(stderr, "%s\n", codes.error().c_str());
    if (codes.error().find("Invalid code") == std::string::npos) return failed(codes.error());
  }
  return failed("too many wrong codes; the second factor stays off");
}

int two_factor_off(host::Locked<host::HostConfig>& config, const std::filesystem::path& path) {
  {
    std::lock_guard lock(config.mu);
    if (!config.value.two_factor) return failed("Two-factor authentication is not enabled.");
  }
  for (int attempt = 0; attempt < kCodeTries; ++attempt) {
    prompt("Code shown by the authenticator app, or a recovery code: ");
    auto code = read_visible_line();
    if (!code) return failed("no code given; the second factor stays on");
    auto r = host::disable_two_factor(config, path, *code, host::unix_time_secs());
    if (r) {
      out("Two-factor authentication is off.");
      out(kRestartNote);
      return 0;
    }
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
  // A running host keeps its record in memory and saves all of it now and then,
  // which would undo a change made here: changes wait for it to stop.
  std::optional<platform::FileLock> lock;
  if (action.kind != HostSettingsAction::Kind::Show) {
    if (auto made = platform::create_dirs(path.parent_path(), 0700); !made) return failed(made.error());
    auto taken = platform::FileLock::try_take(host::host_lock_path());
    if (!taken) return failed(taken.error());
    if (!*taken) {
      return failed("a host is running with these settings; stop it first (it would write over the change)");
    }
    lock.emplace(std::move(**taken));
  }
  host::Locked<host::HostConfig> config(host::load_host_config());
  switch (action.kind) {
    case HostSettingsAction::Kind::SetPassword: return set_password(config, path);
    case HostSettingsAction::Kind::ClearPassword: return clear_password(config, path);
    case HostSettingsAction::Kind::Approval: return set_approval(config, path, action.on);
    case HostSettingsAction::Kind::TwoFactor:
      return action.on ? two_factor_setup(config, path) : two_factor_off(config, path);
    case HostSettingsAction::Kind::Show: return show(config.value, path);
  }
  return 2;
}

}  // namespace lw::cli
