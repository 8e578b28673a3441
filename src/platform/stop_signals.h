// The signals that end a role in order, and output to a reader that has gone.
#pragma once

#include <vector>

namespace lw::platform {

// At the program's start, before any thread or library: notes how SIGHUP was
// handed down (below), and makes writing to a pipe whose reader has gone (the
// terminal's `| tee` ended with it) fail with EPIPE instead of ending the
// program, so an orderly stop is not cut short by its own last lines. Programs
// it starts get the default handling of SIGPIPE back.
void prepare_process_signals();

// SIGINT, SIGTERM and SIGHUP (its terminal was closed, or it was left stopped
// when the shell that ran it ended). SIGHUP is left out when the program was
// started with it ignored (`nohup`): it then goes on running as asked.
const std::vector<int>& stop_signals();

}  // namespace lw::platform
