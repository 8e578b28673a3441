#include "p2p/session_slots.h"

#include <algorithm>

namespace lw::p2p {

// One lease's place; its stage and times are guarded by the slots' lock.
struct SlotLease::Entry {
  SessionSlots::Stage stage = SessionSlots::Stage::Negotiating;
  // Since when its grace runs: the answer's post, then the channel's open or
  // the far end's next turn; none while it waits for us.
  std::optional<Clock::time_point> since;
  std::stop_source evict;
};

SlotLease::SlotLease(std::shared_ptr<SessionSlots> slots, std::shared_ptr<Entry> entry)
    : slots_(std::move(slots)), entry_(std::move(entry)) {}

SlotLease::SlotLease(SlotLease&& other) noexcept
    : slots_(std::move(other.slots_)), entry_(std::move(other.entry_)) {}

SlotLease& SlotLease::operator=(SlotLease&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void SlotLease::release() {
  if (auto slots = std::move(slots_)) slots->give_back(entry_);
}

void SlotLease::answered(Clock::time_point now) {
  if (slots_) slots_->advance(entry_, SessionSlots::Stage::Negotiating, now);
}

bool SlotLease::opened(Clock::time_point now) { return !slots_ || slots_->open(entry_, now); }

std::chrono::milliseconds SlotLease::grace() const {
  return slots_ ? slots_->limits().grace : std::chrono::milliseconds::zero();
}

void SlotLease::our_turn() {
  if (slots_) slots_->wait(entry_, std::nullopt);
}

void SlotLease::their_turn(Clock::time_point now) {
  if (slots_) slots_->wait(entry_, now);
}

void SlotLease::proved() {
  if (slots_) slots_->advance(entry_, SessionSlots::Stage::Proven, {});
}

std::stop_token SlotLease::evicted() const { return entry_ ? entry_->evict.get_token() : std::stop_token{}; }

std::optional<SlotLease> SessionSlots::try_take(Clock::time_point now) {
  std::shared_ptr<SlotLease::Entry> evicted;
  auto entry = std::make_shared<SlotLease::Entry>();
  {
    std::lock_guard lock(mu_);
    if (static_cast<int>(held_.size()) >= limits_.sessions) {
      evicted = evict_oldest(Stage::Negotiating, now);
      if (!evicted) return std::nullopt;
    }
    held_.push_back(entry);
  }
  // Outside the lock: its session's wake-up runs here.
  if (evicted) evicted->evict.request_stop();
  return SlotLease(shared_from_this(), std::move(entry));
}

int SessionSlots::in_use() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

std::shared_ptr<SlotLease::Entry> SessionSlots::evict_oldest(Stage stage, Clock::time_point now) {
  auto oldest = held_.end();
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const auto& e = **it;
    if (e.stage != stage || !e.since || now - *e.since < limits_.grace) continue;
    if (oldest == held_.end() || *e.since < *(*oldest)->since) oldest = it;
  }
  if (oldest == held_.end()) return nullptr;
  auto out = std::move(*oldest);
  held_.erase(oldest);
  return out;
}

void SessionSlots::give_back(const std::shared_ptr<SlotLease::Entry>& entry) {
  std::lock_guard lock(mu_);
  std::erase(held_, entry);  // an evicted one is no longer there
}

bool SessionSlots::open(const std::shared_ptr<SlotLease::Entry>& entry, Clock::time_point now) {
  std::shared_ptr<SlotLease::Entry> evicted;
  {
    std::lock_guard lock(mu_);
    if (std::find(held_.begin(), held_.end(), entry) == held_.end()) return false;  // evicted meanwhile
    const auto unproven = std::count_if(held_.begin(), held_.end(), [](const auto& e) {
      return e->stage == Stage::Unproven;
    });
    if (unproven >= limits_.unproven) {
      evicted = evict_oldest(Stage::Unproven, now);
      if (!evicted) return false;
    }
    entry->stage = Stage::Unproven;
    entry->since = now;
  }
  if (evicted) evicted->evict.request_stop();
  return true;
}

void SessionSlots::advance(const std::shared_ptr<SlotLease::Entry>& entry, Stage stage, Clock::time_point now) {
  std::lock_guard lock(mu_);
  entry->stage = stage;
  entry->since = now;
}

void SessionSlots::wait(const std::shared_ptr<SlotLease::Entry>& entry, std::optional<Clock::time_point> since) {
  std::lock_guard lock(mu_);
  entry->since = since;
}

}  // namespace lw::p2p
