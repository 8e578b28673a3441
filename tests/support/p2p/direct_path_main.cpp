// The host's direct path as a program of its own, for browser tests whose host
// is scripted: `direct_path_stand_in <host id> <viewer address> [password]`
// listens for offers to that host id on the topic service named by
// OSTRANE_SIGNAL_URL and bridges each direct session to the viewer address, as
// the host command does after registering. With a password a window signs in
// over the channel with that password, as with the host's own. Prints
// "listening" and serves until SIGTERM or SIGINT.
#include <csignal>
#include <iostream>
#include <string>

#include "p2p/direct_path_host.h"
#include "protocol/hashes.h"
#include "support/p2p/counted_sign_in.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: direct_path_stand_in <host id> <viewer address> [password]\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so they all inherit the mask

  lw::p2p::HostSignIn sign_in;
  if (argc == 4) {
    sign_in.password_secrets = [password = std::string(argv[3])](std::string_view salt) {
      return std::vector<std::string>{lw::protocol::password_secret(salt, password)};
    };
    // Exchanges count against wrong passwords kept here, as the host keeps its own.
    sign_in = lw::test::counted_sign_in(std::move(sign_in));
  }
  lw::p2p::DirectPathHost direct(std::move(sign_in));
  direct.set_target({argv[1], argv[2]});
  std::cout << "listening" << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
