// The small pool that runs the admin interface's requests away from the
// connection loops: they read files and wait for saves, which would hold up
// every socket of a loop.
//
// At the stop the server closes it once the loops' threads have ended. What it
// has taken by then still runs and hands its answer back to its loop; what
// comes later is refused on the caller's own loop. So no request, and no
// connection its caller holds, is ever left in a queue that no thread runs.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/admin_api.h"

namespace lw::server {

class AdminWorkers {
 public:
  explicit AdminWorkers(std::size_t threads);
  ~AdminWorkers();
  AdminWorkers(const AdminWorkers&) = delete;
  AdminWorkers& operator=(const AdminWorkers&) = delete;

  // Runs `work` on a worker; the calling coroutine resumes on its own
  // executor with the answer, or with none when the workers are closed. What
  // `work` throws is thrown there.
  boost::asio::awaitable<std::optional<HttpAnswer>> run(std::function<HttpAnswer()> work);

  // Refuses all later work, then waits until what was taken has handed back
  // its answer. Idempotent.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;  // under mu_
  boost::asio::thread_pool pool_;
};

}  // namespace lw::server
