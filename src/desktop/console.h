// What the programs without windows print: one line at a time, flushed at once
// (scripts wait for these), and the status line of each host event.
#pragma once

#include <string>

#include "host/status.h"

namespace lw::desktop {

// One line on standard output, whole even when several threads print.
void say_line(const std::string& line);

// "Status: ready", "Status: session 7 started for 10.0.0.2", "Error: …".
std::string status_line(const host::HostStatusEvent& event);

}  // namespace lw::desktop
