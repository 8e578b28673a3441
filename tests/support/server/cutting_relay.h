// A TCP relay on 127.0.0.1 (port 0, read back) between a client and a server
// on loopback, which a test cuts where it wants: the client sees its server's
// bytes up to that point and then the end of the connection, the server sees
// the client go, and what the client sends after the cut reaches no one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lw::test {

class CuttingRelay {
 public:
  explicit CuttingRelay(std::uint16_t server_port);
  // Cuts what is open, then stops and joins its threads.
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  std::uint16_t port() const;

  // The next time the server's bytes hold `needle`, the read that held them
  // goes on to the client and the connection is cut. New connections are then
  // turned away (accepted and closed at once) until open().
  void cut_after(std::string needle);
  // Lets new connections through again.
  void open();
  // How many connections were cut so far.
  int cuts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lw::test
