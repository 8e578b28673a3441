// The host's direct path as a program of its own, for browser tests whose host
// is scripted: `direct_path_stand_in <host id> <viewer address>` listens for
// offers to that host id on the topic service named by OSTRANE_SIGNAL_URL and
// bridges each direct session to the viewer address, as the host command does
// after registering. Prints "listening" and serves until SIGTERM or SIGINT.
#include <csignal>
#include <iostream>

#include "p2p/direct_path_host.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: direct_path_stand_in <host id> <viewer address>\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so they all inherit the mask

  lw::p2p::DirectPathHost direct;
  direct.set_target({argv[1], argv[2]});
  std::cout << "listening" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
