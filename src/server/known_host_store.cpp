#include "server/known_host_store.h"

#include <string>
#include <utility>

#include "core/log.h"
#include "platform/files.h"
#include "platform/thread_name.h"

namespace lw::server {

KnownHostStore::KnownHostStore(std::filesystem::path file, KnownHostTable initial)
    : file_(std::move(file)), table_(std::move(initial)), report_(lw::logger("ostrane_server"), "hosts.json") {
  // Copies of the table that interrupted writes of earlier versions left.
  platform::remove_stale_temp_files(file_);
  saver_ = std::thread([this] { saver_loop(); });
}

KnownHostStore::~KnownHostStore() {
  {
    std::lock_guard lock(save_mu_);
    stopping_ = true;
  }
  save_cv_.notify_all();
  saver_.join();
}

std::uint64_t KnownHostStore::request_save_locked() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(save_mu_);
    ticket = ++requested_;
  }
  save_cv_.notify_all();
  return ticket;
}

void KnownHostStore::flush(std::uint64_t ticket) {
  std::unique_lock lock(save_mu_);
  save_cv_.wait(lock, [&] { return done_ >= ticket || (stopping_ && done_ >= requested_); });
}

void KnownHostStore::flush_all() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(save_mu_);
    if (requested_ == done_ && !behind_) return;
    // A request of its own, so that a save that failed is tried now.
    ticket = ++requested_;
  }
  save_cv_.notify_all();
  flush(ticket);
}

void KnownHostStore::saver_loop() {
  platform::set_current_thread_name("ostrane-hosts");
  std::unique_lock lock(save_mu_);
  for (;;) {
    auto woken = [&] { return requested_ > done_ || stopping_; };
    // A failed save is tried again after a while, or at once with a new request.
    if (behind_) {
      save_cv_.wait_for(lock, SaveReport::kRetryInterval, woken);
    } else {
      save_cv_.wait(lock, woken);
    }
    // A stop asked for before this try makes it the last one.
    const bool last = stopping_;
    if (requested_ > done_ || behind_) {
      lock.unlock();
      // Take the ticket and the table together, so the written text holds
      // every change that ticket stands for.
      std::string text;
      std::uint64_t ticket;
      {
        std::lock_guard table_lock(mu_);
        {
          std::lock_guard l(save_mu_);
          ticket = requested_;
        }
        text = format_known_hosts(table_);
      }
      auto saved = platform::write_file_atomic(file_, text, 0600);
      if (saved) {
        report_.succeeded();
      } else {
        report_.failed(saved.error());
      }
      lock.lock();
      done_ = ticket;
      behind_ = !saved;
      save_cv_.notify_all();
    }
    if (last) break;
  }
  if (behind_) {
    lw::logger("ostrane_server")
        ->error("hosts.json: the changes since its last save could not be written and are lost");
  }
}

}  // namespace lw::server
