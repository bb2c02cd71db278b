/*
 * Builds the token on one shared State: an atomic flag for polling, a generation count for waiters
 * and a map of callbacks keyed by id. abort() sets the flag, then under the mutex bumps the
 * generation, runs the callbacks and wakes the waiters. A registration keeps the State alive and
 * erases its own entry when reset or destroyed.
 */
#include "support/abort_signal.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace support {

struct AbortRegistration::State {
  std::atomic<bool> aborted{false};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // bumped by every abort(), under mu
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

AbortRegistration::AbortRegistration(AbortRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

AbortRegistration& AbortRegistration::operator=(AbortRegistration&& other) noexcept {
  if (this != &other) {
    // Without this the old callback would stay in the map with no registration left to erase it.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

AbortRegistration::~AbortRegistration() { reset(); }

void AbortRegistration::reset() {
  if (!state_) return;
  {
    // abort() holds this lock while it runs callbacks, so erasing waits until a running one has
    // ended.
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

AbortSignal::AbortSignal() : state_(std::make_shared<AbortRegistration::State>()) {}

void AbortSignal::abort() {
  state_->aborted.exchange(true);
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  for (auto& [id, cb] : state_->callbacks) cb();
  state_->cv.notify_all();
}

void AbortSignal::reset() { state_->aborted.exchange(false); }

bool AbortSignal::is_aborted() const { return state_->aborted.load(); }

void AbortSignal::cancelled() const {
  std::unique_lock lock(state_->mu);
  // With start at 4, an abort() makes the generation 5; even if reset() then clears the flag, the
  // waiter still returns.
  const std::uint64_t start = state_->generation;
  state_->cv.wait(lock, [&] { return state_->aborted.load() || state_->generation != start; });
}

bool AbortSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  const std::uint64_t start = state_->generation;
  return state_->cv.wait_until(lock, deadline,
                               [&] { return state_->aborted.load() || state_->generation != start; });
}

bool AbortSignal::wait_for(std::chrono::steady_clock::duration timeout) const {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

AbortRegistration AbortSignal::on_abort(std::function<void()> callback) const {
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = state_->next_id++;
  auto& slot = state_->callbacks[id];
  slot = std::move(callback);
  // Checked after storing and under the lock, so no abort() slips between. One that has set the
  // flag but still awaits the lock calls the callback again.
  if (state_->aborted.load()) slot();
  return AbortRegistration(state_, id);
}

}  // namespace support
