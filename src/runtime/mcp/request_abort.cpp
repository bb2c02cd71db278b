/*
 * Ends a remote request when its caller's deadline passes or its caller aborts. RequestAbort ties
 * both causes to one signal: the abort through a callback, the deadline through an entry in the
 * process-wide DeadlineTimer. The timer's thread and the callers share the entry map under one
 * mutex. Destroying a RequestAbort takes its entry out again.
 */
#include "runtime/mcp/request_abort.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace runtime::mcp_remote {

namespace {

using mcp_server_manager::Clock;

// Fires signals at their deadlines. One thread for the whole process,
// started on first use and left running (it sleeps without work).
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: the thread outlives statics
    return *timer;
  }

  std::uint64_t add(Clock::time_point at, support::AbortSignal signal) {
    std::lock_guard lock(mu_);
    // Ids start at 1, which leaves 0 free to mean "no timer entry" in RequestAbort.
    const std::uint64_t id = ++next_;
    entries_.emplace(id, Entry{at, std::move(signal)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The new deadline may be earlier than the one the thread sleeps towards, so it must wake and
    // work out the next one.
    cv_.notify_one();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    // No wake-up is needed: the thread at worst wakes at the old deadline and finds nothing due.
    entries_.erase(id);
  }

 private:
  struct Entry {
    Clock::time_point at;
    support::AbortSignal signal;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      Clock::time_point next = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.at <= now) {
          // Fires with mu_ held, so once remove() has returned the entry can no longer fire.
          // Nothing run from abort() may call add() or remove(), as it would block on mu_.
          it->second.signal.abort();
          it = entries_.erase(it);
        } else {
          next = std::min(next, it->second.at);
          ++it;
        }
      }
      if (next == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

RequestAbort::RequestAbort(const McpWait& wait, support::AbortSignal target) : wait_(wait), signal_(std::move(target)) {
  if (wait.abort != nullptr) {
    forward_ = wait.abort->on_abort([s = signal_]() mutable { s.abort(); });
  }
  if (wait.deadline != Clock::time_point::max()) {
    if (wait.expired()) {
      signal_.abort();
    } else {
      timer_ = DeadlineTimer::instance().add(wait.deadline, signal_);
    }
  }
}

RequestAbort::~RequestAbort() {
  // Without this, a deadline passing later would abort a signal that outlives this object, such as
  // that of an open SSE stream.
  if (timer_ != 0) DeadlineTimer::instance().remove(timer_);
}

jsonrpc::IoError RequestAbort::error() const {
  // The abort wins when both have happened. Anything else counts as the deadline, so callers check
  // fired() first.
  if (wait_.aborted()) return mcp_server_manager::aborted_error();
  return mcp_server_manager::deadline_error();
}

}  // namespace runtime::mcp_remote
