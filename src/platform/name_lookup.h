// A host name looked up in a way its asker can walk away from at once. The
// system's getaddrinfo cannot be interrupted and waits out every time-out of a
// name server that never answers; this look-up asks the name servers itself
// (c-ares) on a thread of its own, which its owner stops and joins whenever
// its deadline or its stop comes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace lw::platform {

class NameLookup {
 public:
  // The IPv4 addresses of the name, as dotted text; or why there are none.
  using Done = std::function<void(Result<std::vector<std::string>>)>;

  // Starts looking `host` up. `done` is called once, on the look-up's thread,
  // unless this object is gone first; when no look-up can be started it is
  // called at once, on the caller's thread, with the error.
  NameLookup(std::string host, Done done);
  // Stops the look-up and joins its thread: once it has returned, `done` is
  // not running and is never called.
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

 private:
  struct Work;
  std::unique_ptr<Work> work_;
};

}  // namespace lw::platform
