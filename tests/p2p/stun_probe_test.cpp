// Which STUN server answers: a real binding responder on loopback (built with
// libnice's STUN messages), a socket that never answers, and an address that is
// not one.
#include "p2p/stun_probe.h"

#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <stun/stunagent.h>

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Answers every binding request with the sender's address, until destroyed.
class StunResponder {
 public:
  StunResponder() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    stun_agent_init(&agent_, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_USE_FINGERPRINT | STUN_AGENT_USAGE_IGNORE_CREDENTIALS));
    receive();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~StunResponder() { io_.stop(); }
  std::string url() const { return "stun:127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(in_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      StunMessage request, response;
      if (stun_agent_validate(&agent_, &request, in_.data(), n, nullptr, nullptr) == STUN_VALIDATION_SUCCESS &&
          stun_agent_init_response(&agent_, &response, out_.data(), out_.size(), &request)) {
        sockaddr_storage address{};
        std::memcpy(&address, from_.data(), from_.size());
        stun_message_append_xor_addr(&response, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &address, from_.size());
        if (std::size_t len = stun_agent_finish_message(&agent_, &response, nullptr, 0))
          socket_.send_to(asio::buffer(out_.data(), len), from_);
      }
      receive();
    });
  }

  static constexpr std::uint16_t kKnown[] = {0};
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint from_;
  StunAgent agent_;
  std::array<std::uint8_t, 1500> in_{}, out_{};
  std::jthread thread_;
};

TEST(StunProbe, ThoseThatAnswerComeFirst) {
  StunResponder answering;
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string quiet = "stun://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const std::string broken = "stun:no-port";
  struct Case {
    std::vector<std::string> urls, expected;
  };
  const std::vector<Case> cases = {
      {{quiet, answering.url()}, {answering.url(), quiet}},
      {{answering.url(), quiet}, {answering.url(), quiet}},
      {{broken, quiet, answering.url()}, {answering.url(), broken, quiet}},
      {{quiet}, {quiet}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(answering_stun_first(c.urls, 500ms), c.expected);
}

}  // namespace
}  // namespace lw::p2p
