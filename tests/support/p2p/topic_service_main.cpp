// The topic-service stand-in as a program, for tests written in other languages:
// prints "listening http://127.0.0.1:{port}", then "post {topic}" for every
// accepted publish, and serves until SIGTERM or SIGINT.
#include <csignal>
#include <iostream>

#include "support/p2p/topic_service_stand_in.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the service's thread starts, so it inherits the mask

  lw::test::TopicServiceStandIn service;
  service.on_publish([](const lw::test::TopicServiceStandIn::Post& post) { std::cout << "post " << post.topic << std::endl; });
  std::cout << "listening " << service.url() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
