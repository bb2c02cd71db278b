// A cancellation token shared by everything that works for one turn.
//
// AbortSignal is a cheap handle: copies share one flag and one notifier.
// abort() sets the flag and wakes every current waiter; reset() clears the
// flag and wakes nobody. Waiters that saw an abort() complete even if the
// flag was reset before they ran, so an abort is never lost between a
// waiter's check and its wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace support {

class AbortSignal;

// Keeps an on_abort callback registered; unregisters on destruction (after
// which the callback is guaranteed not to be running or to run again).
class AbortRegistration {
 public:
  AbortRegistration() = default;
  AbortRegistration(AbortRegistration&& other) noexcept;
  AbortRegistration& operator=(AbortRegistration&& other) noexcept;
  AbortRegistration(const AbortRegistration&) = delete;
  AbortRegistration& operator=(const AbortRegistration&) = delete;
  ~AbortRegistration();

  void reset();

 private:
  friend class AbortSignal;
  struct State;
  AbortRegistration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

class AbortSignal {
 public:
  // A fresh signal that is not aborted.
  AbortSignal();

  void abort();
  void reset();
  bool is_aborted() const;

  // Blocks until aborted: at once when the flag is set, else at the next
  // abort() (even if it is reset again before this thread wakes).
  void cancelled() const;
  // Like cancelled(), but gives up after `timeout`; true when aborted.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  // Calls `callback` on every abort() while the registration lives, and
  // once at once (on this thread) when the signal is already aborted. The
  // callback runs on the aborting thread under the signal's lock: keep it
  // short and non-blocking (write to an eventfd, notify a condition
  // variable) and do not touch this signal's registrations from it.
  [[nodiscard]] AbortRegistration on_abort(std::function<void()> callback) const;

  // Whether two handles share one flag.
  bool same_signal(const AbortSignal& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<AbortRegistration::State> state_;
};

}  // namespace support
