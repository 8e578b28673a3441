#include "platform/name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace lw::platform {

namespace {

using Addresses = Result<std::vector<std::string>>;

// The outcome of one request; empty while it is under way, and left empty when
// the channel is torn down first.
struct Outcome {
  std::optional<Addresses> addresses;
  bool settled = false;
};

void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* found) {
  auto& outcome = *static_cast<Outcome*>(arg);
  outcome.settled = true;
  if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
  if (status != ARES_SUCCESS) {
    outcome.addresses = fail(::ares_strerror(status));
    return;
  }
  std::vector<std::string> out;
  for (const ares_addrinfo_node* a = found ? found->nodes : nullptr; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::ares_freeaddrinfo(found);
  outcome.addresses = out.empty() ? Addresses(fail("no IPv4 address")) : Addresses(std::move(out));
}

bool library_ready() {
  static const bool ready = ::ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

// Milliseconds until the channel's next time-out; -1 when none is due.
int wait_ms(ares_channel channel) {
  timeval tv{};
  const timeval* next = ::ares_timeout(channel, nullptr, &tv);
  if (!next) return -1;
  return static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
}

// Asks for `host` and serves the channel's sockets until the answer comes or
// `wake` is written (the owner's stop); nullopt when stopped first. A request
// still under way answers into `outcome` when the channel is destroyed, so it
// must outlive the channel.
std::optional<Addresses> look_up(ares_channel channel, const std::string& host, int wake,
                                 const std::stop_token& stop, Outcome& outcome) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ::ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, on_answer, &outcome);
  while (!outcome.settled && !stop.stop_requested()) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ::ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds{{wake, POLLIN, 0}};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({sockets[i], events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms(channel));
    if (ready < 0 && errno != EINTR) {
      return Addresses(fail(std::string("cannot wait for the name server: ") + std::strerror(errno)));
    }
    if (stop.stop_requested()) break;
    if (ready <= 0) {
      ::ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs only
      continue;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const short got = fds[i].revents;
      if (!got) continue;
      ::ares_process_fd(channel, got & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                        got & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return std::move(outcome.addresses);
}

}  // namespace

struct NameLookup::Work {
  int wake = -1;  // written by the owner to stop the look-up at once
  std::jthread thread;

  ~Work() {
    if (thread.joinable()) {
      thread.request_stop();
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) ::close(wake);
  }
};

NameLookup::NameLookup(std::string host, Done done) : work_(std::make_unique<Work>()) {
  ares_channel channel = nullptr;
  if (!library_ready() || ::ares_init(&channel) != ARES_SUCCESS) {
    done(fail("cannot start a name look-up: the resolver cannot be set up"));
    return;
  }
  work_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (work_->wake < 0) {
    ::ares_destroy(channel);
    done(fail(std::string("cannot start a name look-up: ") + std::strerror(errno)));
    return;
  }
  try {
    work_->thread = std::jthread([channel, host = std::move(host), done, wake = work_->wake](std::stop_token stop) {
      set_current_thread_name("lw-lookup");
      Outcome outcome;
      auto addresses = look_up(channel, host, wake, stop, outcome);
      ::ares_destroy(channel);  // a request still under way ends here, unanswered
      if (addresses && !stop.stop_requested()) done(std::move(*addresses));
    });
  } catch (const std::system_error& e) {
    ::ares_destroy(channel);
    done(fail(std::string("cannot start a name look-up: ") + e.what()));
  }
}

NameLookup::~NameLookup() = default;

}  // namespace lw::platform
