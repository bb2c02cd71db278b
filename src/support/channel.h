// A bounded multi-producer multi-consumer queue for handing values between
// threads (a worker feeding a stream reader, for instance).
//
// close() ends the channel: later sends fail, receivers first drain what is
// queued and then see the end (nullopt).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace support {

enum class TrySendResult { sent, full, closed };

template <typename T>
class BoundedChannel {
 public:
  // A capacity of 0 is taken as 1.
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Blocks while full. False when the channel is (or becomes) closed; the
  // value is then dropped.
  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    return push_locked(lock, std::move(value));
  }

  // Like send(), but gives up after `timeout` (returns full).
  TrySendResult send_for(T value, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, timeout, [&] { return closed_ || queue_.size() < capacity_; })) {
      return TrySendResult::full;
    }
    return push_locked(lock, std::move(value)) ? TrySendResult::sent : TrySendResult::closed;
  }

  TrySendResult try_send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return TrySendResult::closed;
    if (queue_.size() >= capacity_) return TrySendResult::full;
    push_locked(lock, std::move(value));
    return TrySendResult::sent;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked(lock);
  }

  // Nullopt on time-out or when closed and drained; is_closed() tells which.
  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
    return pop_locked(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mu_);
    return pop_locked(lock);
  }

  // Idempotent. Wakes every blocked sender and receiver.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    closed_cv_.notify_all();
  }

  // Waits for close() until `deadline`; true when closed. Takes no value,
  // so receivers are not robbed of a wake-up.
  bool wait_closed_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return closed_cv_.wait_until(lock, deadline, [&] { return closed_; });
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Closed with nothing left to receive: no value will ever come.
  bool is_finished() const {
    std::lock_guard lock(mu_);
    return closed_ && queue_.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  bool push_locked(std::unique_lock<std::mutex>& lock, T&& value) {
    if (closed_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  mutable std::condition_variable closed_cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace support
