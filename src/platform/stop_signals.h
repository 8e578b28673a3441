// The signals that end a role in order, output to a reader that has gone, and
// the terminal's job control.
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

// For a role that serves whether or not it is its terminal's foreground job
// (`lanternwick host &`): reading the terminal from the background fails
// instead of stopping the program (SIGTTIN ignored), and its lines are written
// there even under `stty tostop` (SIGTTOU ignored). Programs it starts get the
// default handling of both back.
void keep_serving_in_background();

}  // namespace lw::platform
