// An X server that goes away, at any moment, is an error of the call that
// finds out, never the end of the process.
// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "support/x11/xvfb.h"

// A connection that breaks inside XOpenDisplay is abandoned, not taken apart;
// the graphics context Xlib was making at that moment is unreachable. Read by
// LeakSanitizer in sanitizer builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:XCreateGC\n"; }

namespace {

// Linux X servers listen on an abstract socket too; clients try it first.
sockaddr_un abstract_address(const std::string& display) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "/tmp/.X11-unix/X" + display.substr(1);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return addr;
}

socklen_t address_length(const std::string& display) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen("/tmp/.X11-unix/X") +
                                display.size() - 1);
}

bool read_exactly(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::size_t padded(std::size_t n) { return (n + 3) / 4 * 4; }

// A display whose connections complete the handshake (relayed to a real
// server) and are then hung up: a client's first round trip after the
// handshake, still inside XOpenDisplay, finds the connection gone.
class HangsUpAfterHandshake {
 public:
  explicit HangsUpAfterHandshake(std::string real) : real_(std::move(real)) {
    for (int n = 300; n < 400 && listen_fd_ < 0; ++n) {
      std::string name = ":" + std::to_string(n);
      if (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) continue;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = abstract_address(name);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), address_length(name)) == 0 && ::listen(fd, 4) == 0) {
        listen_fd_ = fd;
        display_ = name;
      } else {
        ::close(fd);
      }
    }
    if (listen_fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~HangsUpAfterHandshake() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  const std::string& display() const { return display_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      relay_handshake(client);
      ::close(client);
    }
  }

  // Reads give up after a while, so a silent peer cannot keep the test waiting.
  static void limit_waits(int fd) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void relay_handshake(int client) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limit_waits(client);
    limit_waits(server);
    sockaddr_un addr = abstract_address(real_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), address_length(real_)) == 0) {
      // Setup request: 12 bytes, then the padded authorization name and data.
      char head[12];
      if (read_exactly(client, head, sizeof head)) {
        std::size_t name_len = static_cast<unsigned char>(head[6]) | static_cast<unsigned char>(head[7]) << 8;
        std::size_t data_len = static_cast<unsigned char>(head[8]) | static_cast<unsigned char>(head[9]) << 8;
        std::string request(head, sizeof head);
        request.resize(sizeof head + padded(name_len) + padded(data_len));
        // Setup reply: 8 bytes, then its length in 4-byte units.
        char reply_head[8];
        if (read_exactly(client, request.data() + sizeof head, request.size() - sizeof head) &&
            write_all(server, request.data(), request.size()) && read_exactly(server, reply_head, 8)) {
          std::size_t units = static_cast<unsigned char>(reply_head[6]) | static_cast<unsigned char>(reply_head[7]) << 8;
          std::string reply(reply_head, 8);
          reply.resize(8 + units * 4);
          if (read_exactly(server, reply.data() + 8, units * 4)) write_all(client, reply.data(), reply.size());
        }
      }
    }
    ::close(server);
  }

  std::string real_;
  std::string display_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(XServerGone, HangingUpRightAfterTheHandshakeIsAnError) {
  lw::test::Xvfb xvfb(64, 64);
  ASSERT_TRUE(xvfb.ok());
  HangsUpAfterHandshake display(xvfb.display());
  ASSERT_FALSE(display.display().empty());

  EXPECT_FALSE(lw::platform::make_screen_capture(display.display())->monitors().ok());
  EXPECT_FALSE(lw::platform::open_input_injector(display.display()).ok());
  EXPECT_FALSE(lw::platform::open_clipboard(display.display()).ok());
  // The real server is still there for a well-behaved connection.
  EXPECT_TRUE(lw::platform::make_screen_capture(xvfb.display())->monitors().ok());
}

TEST(XServerGone, RequestsAfterTheServerEndedFail) {
  auto xvfb = std::make_unique<lw::test::Xvfb>(64, 64);
  ASSERT_TRUE(xvfb->ok());
  auto injector = lw::platform::open_input_injector(xvfb->display());
  ASSERT_TRUE(injector.ok()) << injector.error();
  auto clipboard = lw::platform::open_clipboard(xvfb->display());
  ASSERT_TRUE(clipboard.ok()) << clipboard.error();
  ASSERT_TRUE((*injector)->move_pointer(1, 1).ok());

  xvfb.reset();
  // Writing to the closed connection comes first here.
  EXPECT_FALSE((*injector)->move_pointer(2, 2).ok());
  EXPECT_FALSE((*injector)->key(0x41, true).ok());
  EXPECT_FALSE((*clipboard)->write_text("gone").ok());
  EXPECT_FALSE((*clipboard)->read_text().ok());
}

}  // namespace
