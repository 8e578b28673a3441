// An HTTPS TURN credentials service on 127.0.0.1 whose certificate comes from
// a test CA: it answers every request with the status and body set last.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/p2p/test_ca.h"

namespace lw::test {

class TurnCredentialsStandIn {
 public:
  TurnCredentialsStandIn();
  ~TurnCredentialsStandIn();
  TurnCredentialsStandIn(const TurnCredentialsStandIn&) = delete;
  TurnCredentialsStandIn& operator=(const TurnCredentialsStandIn&) = delete;

  // "https://127.0.0.1:{port}/credentials?key=secret"
  std::string url() const;
  std::uint16_t port() const;
  // The CA that signed the service's certificate.
  const TestCa& ca() const { return ca_; }

  void reply(unsigned status, std::string body);
  // Requests received so far.
  int requests() const;

  struct Impl;

 private:
  TestCa ca_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lw::test
