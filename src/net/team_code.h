// Team codes: the PCs of one team find the server one of them exposes to the
// internet. The exposing PC announces its public address on a topic of the
// notification-topic service named after the code; the others look up the
// latest announcement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <functional>

#include "core/result.h"
#include "host/shared_records.h"

namespace lw::net {

inline constexpr std::string_view kTeamCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view kTeamCodeFormatText = "A team code looks like ABCD-2345 (8 letters/digits).";
inline constexpr std::string_view kNoTeamServerText =
    "No Lanternwick server is online for this team code. Is the server PC on, with Internet access turned on?";

// The code made from 16 lower-case hex characters: character i is
// alphabet[(7 * h[i] + h[i + 8]) mod 32], using the characters' ASCII codes.
std::string team_code_from_hex(std::string_view hex16);

// A fresh code from 8 random bytes.
std::string new_team_code();

// "gannetry-" + the code without any "-", ASCII letters in lower case.
std::string team_topic(std::string_view code);

// A typed code: its ASCII letters and digits, upper-cased; exactly eight give
// "XXXX-XXXX", anything else the format text.
Result<std::string> normalize_team_code(std::string_view typed);

// Of the messages of a topic, oldest first, the last that begins with "https://".
std::optional<std::string> latest_announced_server(const std::vector<std::string>& messages);

// Announces `message` on the code's topic under `root` (15 s for the request).
// The error is "could not publish address: …".
Result<void> publish_to_topic(std::string_view root, std::string_view code, std::string_view message);

// The latest address announced under the code in the last 12 hours (15 s for
// the request and its answer).
Result<std::string> lookup_team_server(std::string_view root, std::string_view code);

// The team-code topics' root: the topic service's configured root (never the
// signalling override).
std::string team_topic_root();

// Joins the team of a typed code: looks up its server, stores code and server in
// the settings (saving host.json), asks the host agent to reconnect and returns
// the server address. Blocking (run it on a worker). `save` writes host.json.
Result<std::string> join_team(std::string_view root, std::string_view typed, const host::SharedConfig& config,
                              const host::CommandSender& commands,
                              const std::function<Result<void>(const host::HostConfig&)>& save);

}  // namespace lw::net
