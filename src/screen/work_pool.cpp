#include "screen/work_pool.h"

#include <algorithm>

#include "platform/thread_name.h"

namespace lw::screen {

WorkPool::WorkPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, worker = i + 1](std::stop_token stop) {
      lw::platform::set_current_thread_name("ostrane-pool");
      work(worker, stop);
    });
  }
}

WorkPool::~WorkPool() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

std::size_t WorkPool::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 0;
}

void WorkPool::for_each(std::size_t count, const Body& body) {
  if (count == 0) return;
  // The caller takes a share too, so a job of one item wakes nobody.
  const std::size_t helpers = std::min(threads_.size(), count - 1);
  if (helpers > 0) {
    {
      std::lock_guard lock(mu_);
      body_ = &body;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      wanted_ = helpers;
    }
    for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
  } else {
    next_.store(0, std::memory_order_relaxed);
  }
  for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) body(i, 0);
  if (helpers == 0) return;
  std::unique_lock lock(mu_);
  wanted_ = 0;  // every item is taken: late risers stay asleep
  finished_.wait(lock, [&] { return inside_ == 0; });
  body_ = nullptr;
}

void WorkPool::work(std::size_t worker, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!wake_.wait(lock, stop, [&] { return wanted_ > 0; })) return;
    --wanted_;
    ++inside_;
    const Body& body = *body_;
    const std::size_t count = count_;
    lock.unlock();
    for (std::size_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) body(i, worker);
    lock.lock();
    if (--inside_ == 0 && wanted_ == 0) finished_.notify_one();
  }
}

}  // namespace lw::screen
