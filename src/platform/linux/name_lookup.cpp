#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace lw::platform {

// What the look-up's thread and its asker both hold; whoever lets go last frees it.
struct NameLookup::Shared {
  std::mutex mu;
  Done done;  // empty once the asker is gone
};

namespace {

Result<std::vector<std::string>> look_up(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) return fail(::gai_strerror(rc));
  std::vector<std::string> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return fail("no IPv4 address");
  return out;
}

}  // namespace

NameLookup::NameLookup(std::string host, Done done) : shared_(std::make_shared<Shared>()) {
  shared_->done = std::move(done);
  try {
    // Detached on purpose: nothing can cut getaddrinfo short, and no owner
    // should wait for it. The thread holds only its own copy of the name and
    // its share of `Shared`, so it frees nothing anyone else still uses and
    // touches nothing the program frees, however late the answer comes.
    std::thread([host = std::move(host), shared = shared_] {
      set_current_thread_name("lw-lookup");
      auto addresses = look_up(host);
      std::lock_guard lock(shared->mu);
      if (shared->done) std::exchange(shared->done, nullptr)(std::move(addresses));
    }).detach();
  } catch (const std::system_error& e) {
    std::exchange(shared_->done, nullptr)(fail(std::string("cannot start a name look-up: ") + e.what()));
  }
}

NameLookup::~NameLookup() {
  // Taken under the lock: a call under way ends first, none starts after.
  Done gone;
  {
    std::lock_guard lock(shared_->mu);
    gone = std::move(shared_->done);
    shared_->done = nullptr;
  }
}

}  // namespace lw::platform
