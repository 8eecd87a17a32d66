/*
 * Implements the pin and claim registry. pin and claim change the counts and the doomed set under
 * mutex_, then return a guard that holds a shared_ptr to the registry, so the registry lives as
 * long as any guard. Each guard's destructor undoes exactly the ids it was given. Releasing pins
 * increments releases_ and wakes every waiter on released_.
 */
#include "state/inflight.h"

namespace tarnwick {

PinGuard::PinGuard(std::shared_ptr<InFlight> inflight, std::vector<Uuid> ids)
    : inflight_(std::move(inflight)), ids_(std::move(ids)) {}

PinGuard::~PinGuard() {
  // A moved-from guard holds an empty shared_ptr, so its destructor releases nothing.
  if (inflight_) inflight_->release_pins(ids_);
}

ClaimGuard::ClaimGuard(std::shared_ptr<InFlight> inflight, std::vector<Uuid> ids)
    : inflight_(std::move(inflight)), ids_(std::move(ids)) {}

ClaimGuard::~ClaimGuard() {
  if (inflight_) inflight_->release_claim(ids_);
}

PinGuard InFlight::pin(std::vector<Uuid> ids) {
  {
    std::lock_guard lock(mutex_);
    for (const Uuid& id : ids) ++pins_[id];
  }
  return PinGuard(shared_from_this(), std::move(ids));
}

std::optional<ClaimGuard> InFlight::claim(std::vector<Uuid> ids) {
  {
    std::lock_guard lock(mutex_);
    // The claim is all or nothing: every id is checked before any id is doomed.
    if (any_pinned(ids)) return std::nullopt;
    for (const Uuid& id : ids) doomed_.insert(id);
  }
  return ClaimGuard(shared_from_this(), std::move(ids));
}

bool InFlight::is_doomed(const Uuid& id) {
  std::lock_guard lock(mutex_);
  return doomed_.contains(id);
}

std::uint64_t InFlight::pin_count(const Uuid& id) {
  std::lock_guard lock(mutex_);
  const auto it = pins_.find(id);
  return it == pins_.end() ? 0 : it->second;
}

bool InFlight::wait_unpinned(const std::vector<Uuid>& ids,
                             std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is checked again under the lock, so the result is false only when some id is
  // still pinned at the deadline.
  return released_.wait_until(lock, deadline, [&] { return !any_pinned(ids); });
}

void InFlight::wait_for_release(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t seen = releases_;
  // Comparing the counter, instead of the pins, lets the release of any id end the wait, while
  // spurious wakeups do not.
  released_.wait_for(lock, timeout, [&] { return releases_ != seen; });
}

bool InFlight::any_pinned(const std::vector<Uuid>& ids) const {
  for (const Uuid& id : ids) {
    if (pins_.contains(id)) return true;
  }
  return false;
}

void InFlight::release_pins(const std::vector<Uuid>& ids) {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
    for (const Uuid& id : ids) {
      const auto it = pins_.find(id);
      if (it == pins_.end()) continue;
      // When the count is 1 the entry is erased, so pins_ holds only counts of 1 or more, which
      // any_pinned relies on when it tests contains.
      if (it->second >= 2) {
        --it->second;
      } else {
        pins_.erase(it);
      }
    }
  }
  // The notify happens after the lock is dropped, so woken waiters can take mutex_ right away.
  released_.notify_all();
}

void InFlight::release_claim(const std::vector<Uuid>& ids) {
  std::lock_guard lock(mutex_);
  // Releasing a claim sends no notification, because waiters only wait on pin releases.
  for (const Uuid& id : ids) doomed_.erase(id);
}

}  // namespace tarnwick
