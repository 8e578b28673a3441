/*
 * Keeps the host table under mu_ and writes hosts.json from one background thread whose schedule
 * lives under save_mu_. Callers change table_ under mu_ and record each change with
 * request_save_locked or refresh_locked, which mark ids in changed_ (or all_changed_) and either
 * raise requested_ or arm refresh_waits_. saver_loop asks next_try when a write is due and sleeps
 * on save_cv_ until then. It copies the changed entries under mu_, formats them into pieces_ with
 * no lock held, writes the joined text, then sets done_ and answers waits. mu_ is always taken
 * before save_mu_.
 */
#include "server/known_host_store.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "platform/files.h"
#include "platform/thread_name.h"

namespace lw::server {

using SteadyClock = std::chrono::steady_clock;

KnownHostStore::KnownHostStore(std::filesystem::path file, KnownHostTable initial, Pace pace)
    : file_(std::move(file)),
      pace_(pace),
      table_(std::move(initial)),
      report_(lw::logger("ostrane_server"), "hosts.json") {
  // Seeding pieces_ from the initial table lets a first save that copies only the changed ids
  // still write every other host.
  for (const auto& [id, host] : table_) pieces_.emplace(id, format_known_host(id, host));
  // Copies of the table that interrupted writes of earlier versions left.
  platform::remove_stale_temp_files(file_);
  saver_ = std::thread([this] { saver_loop(); });
}

KnownHostStore::~KnownHostStore() {
  {
    std::lock_guard lock(save_mu_);
    // Once set, next_try makes pending work due at once, and the try that reads stopping_ is the
    // loop's last.
    stopping_ = true;
  }
  save_cv_.notify_all();
  saver_.join();
}

std::uint64_t KnownHostStore::request_save_locked(const std::string& id) {
  changed_.insert(id);
  std::uint64_t ticket;
  {
    std::lock_guard lock(save_mu_);
    // A ticket is the number of requests so far; it is answered once done_, the requested_ value
    // copied by a try, reaches it.
    ticket = ++requested_;
  }
  save_cv_.notify_all();
  return ticket;
}

std::uint64_t KnownHostStore::request_save_locked() {
  all_changed_ = true;
  std::uint64_t ticket;
  {
    std::lock_guard lock(save_mu_);
    ticket = ++requested_;
  }
  save_cv_.notify_all();
  return ticket;
}

void KnownHostStore::refresh_locked(const std::string& id) {
  changed_.insert(id);
  {
    std::lock_guard lock(save_mu_);
    // Only the first refresh since the last copy sets refresh_since_, so refresh_delay counts from
    // the oldest pending refresh and a stream of refreshes cannot put the write off.
    if (refresh_waits_) return;
    refresh_waits_ = true;
    refresh_since_ = SteadyClock::now();
  }
  save_cv_.notify_all();
}

void KnownHostStore::flush(std::uint64_t ticket) {
  std::unique_lock lock(save_mu_);
  save_cv_.wait(lock, [&] { return done_ >= ticket || (stopping_ && done_ >= requested_); });
}

void KnownHostStore::flush_all() {
  std::uint64_t ticket;
  {
    std::lock_guard lock(save_mu_);
    // Nothing requested, failed or refreshed since the last try: the file already matches the
    // table, so there is nothing to write or wait for.
    if (requested_ == done_ && !behind_ && !refresh_waits_) return;
    // A request of its own, so that a save that failed is tried now.
    ticket = ++requested_;
    // now_ makes next_try due at once, passing over both the pace and the retry interval.
    now_ = true;
  }
  save_cv_.notify_all();
  flush(ticket);
}

void KnownHostStore::when_tried(std::uint64_t ticket, std::function<void()> tried) {
  std::lock_guard lock(save_mu_);
  // Here `tried` runs on the caller's thread with save_mu_ held, which is why it must not call
  // into the store.
  if (waits_closed_ || done_ >= ticket) {
    tried();
    return;
  }
  waits_.emplace_back(ticket, std::move(tried));
}

void KnownHostStore::close_waits() {
  flush_all();
  std::lock_guard lock(save_mu_);
  waits_closed_ = true;
  for (auto& [ticket, tried] : waits_) tried();
  waits_.clear();
}

void KnownHostStore::answer_waits() {
  // The waits whose ticket is still beyond done_ move to the front in their order; the rest are
  // called and erased.
  auto answered = std::stable_partition(waits_.begin(), waits_.end(), [&](const auto& w) { return w.first > done_; });
  for (auto it = answered; it != waits_.end(); ++it) it->second();
  waits_.erase(answered, waits_.end());
}

std::optional<SteadyClock::time_point> KnownHostStore::next_try() const {
  std::optional<SteadyClock::time_point> due;
  auto consider = [&](SteadyClock::time_point t) {
    if (!due || t < *due) due = t;
  };
  // No write starts sooner than the pace allows after the one before.
  auto paced = [&](SteadyClock::time_point t) { return last_try_ ? std::max(t, *last_try_ + pace_.min_interval) : t; };
  const bool waiting = requested_ > done_ || behind_ || refresh_waits_;
  if (now_ || (stopping_ && waiting)) consider(SteadyClock::time_point::min());
  // With min_interval 1000 ms and the last try at t, a request made at t+200 ms is due at t+1000
  // ms.
  if (requested_ > done_) consider(paced(SteadyClock::time_point::min()));
  // A failed save is tried again after a while, or with the next request.
  if (behind_ && last_try_) consider(*last_try_ + SaveReport::kRetryInterval);
  // With refresh_delay 30 s, details refreshed at r are due at the later of r+30 s and the last
  // try plus min_interval.
  if (refresh_waits_) consider(paced(refresh_since_ + pace_.refresh_delay));
  return due;
}

void KnownHostStore::saver_loop() {
  platform::set_current_thread_name("ostrane-hosts");
  std::unique_lock lock(save_mu_);
  for (;;) {
    auto due = next_try();
    if (!due) {
      if (stopping_) break;
      save_cv_.wait(lock);
      continue;
    }
    const auto now = SteadyClock::now();
    if (*due > now) {
      // Loops back after waking, because a notify may have made something due sooner.
      save_cv_.wait_until(lock, *due);
      continue;
    }
    // A stop asked for before this try makes it the last one.
    const bool last = stopping_;
    last_try_ = now;
    // save_mu_ is let go so that callers can make requests while this try copies and writes.
    lock.unlock();
    // Take the ticket and the changed entries together, so the written text
    // holds every change that ticket stands for; only they are copied here.
    std::uint64_t ticket;
    KnownHostTable all;
    bool take_all = false;
    std::vector<std::pair<std::string, std::optional<KnownHost>>> changed;
    {
      std::lock_guard table_lock(mu_);
      {
        std::lock_guard l(save_mu_);
        ticket = requested_;
        refresh_waits_ = false;
        now_ = false;
      }
      // A whole-table request replaces the per-id copy; changed_ is cleared either way.
      take_all = std::exchange(all_changed_, false);
      if (take_all) {
        all = table_;
      } else {
        changed.reserve(changed_.size());
        for (const auto& id : changed_) {
          auto it = table_.find(id);
          changed.emplace_back(id, it == table_.end() ? std::nullopt : std::optional<KnownHost>(it->second));
        }
      }
      changed_.clear();
    }
    if (take_all) {
      pieces_.clear();
      for (const auto& [id, host] : all) pieces_.emplace(id, format_known_host(id, host));
    }
    for (const auto& [id, host] : changed) {
      if (host) {
        pieces_[id] = format_known_host(id, *host);
      } else {
        pieces_.erase(id);
      }
    }
    auto saved = platform::write_file_atomic(file_, join_known_hosts(pieces_), 0600);
    if (saved) {
      report_.succeeded();
    } else {
      report_.failed(saved.error());
    }
    lock.lock();
    // done_ takes the ticket copied along with the entries, so requests made during the write stay
    // above it and cause another try.
    done_ = ticket;
    // While behind_ is set, next_try plans a retry kRetryInterval after this try.
    behind_ = !saved;
    answer_waits();
    save_cv_.notify_all();
    if (last) break;
  }
  // Nobody waits on a writer that has ended.
  for (auto& [ticket, tried] : waits_) tried();
  waits_.clear();
  if (behind_ || requested_ > done_ || refresh_waits_) {
    lw::logger("ostrane_server")
        ->error("hosts.json: the changes since its last save could not be written and are lost");
  }
}

}  // namespace lw::server
