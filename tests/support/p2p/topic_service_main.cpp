// The topic-service stand-in as a program, for tests written in other languages:
// prints "listening http://127.0.0.1:{port}" and serves until its input closes.
#include <iostream>
#include <string>

#include "support/p2p/topic_service_stand_in.h"

int main() {
  lw::test::TopicServiceStandIn service;
  std::cout << "listening " << service.url() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
