#include "support/abort_signal.h"
#include "support/channel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace support {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, DeliversInOrderAndBlocksWhenFull) {
  BoundedChannel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), TrySendResult::sent);
  EXPECT_EQ(ch.try_send(2), TrySendResult::sent);
  EXPECT_EQ(ch.try_send(3), TrySendResult::full);
  EXPECT_EQ(ch.send_for(3, 10ms), TrySendResult::full);

  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.send(3));  // blocks until a slot frees up
    sent = true;
  });
  EXPECT_EQ(ch.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.recv_for(10ms), std::nullopt);
  EXPECT_FALSE(ch.is_closed());
}

TEST(BoundedChannel, CloseDrainsThenEndsAndRefusesSends) {
  BoundedChannel<std::unique_ptr<std::string>> ch(4);
  ASSERT_TRUE(ch.send(std::make_unique<std::string>("a")));
  ASSERT_TRUE(ch.send(std::make_unique<std::string>("b")));
  ch.close();
  EXPECT_FALSE(ch.send(std::make_unique<std::string>("c")));
  EXPECT_EQ(ch.try_send(std::make_unique<std::string>("c")), TrySendResult::closed);
  EXPECT_FALSE(ch.is_finished());
  EXPECT_EQ(*ch.recv().value(), "a");
  EXPECT_EQ(*ch.recv_for(1s).value(), "b");
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(1s), std::nullopt);
  EXPECT_TRUE(ch.is_finished());
}

TEST(BoundedChannel, CloseWakesBlockedReceiverAndSender) {
  BoundedChannel<int> ch(1);
  std::thread receiver([&] { EXPECT_EQ(ch.recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.close();
  receiver.join();

  BoundedChannel<int> full(1);
  ASSERT_TRUE(full.send(1));
  std::thread sender([&] { EXPECT_FALSE(full.send(2)); });
  std::this_thread::sleep_for(20ms);
  full.close();
  sender.join();
  EXPECT_EQ(full.recv(), 1);
  EXPECT_EQ(full.recv(), std::nullopt);
}

TEST(BoundedChannel, CloseWaiterWakesOnCloseOnlyAndTakesNoValue) {
  BoundedChannel<int> ch(2);
  EXPECT_FALSE(ch.wait_closed_until(std::chrono::steady_clock::now() + 10ms));
  std::atomic<bool> closed_seen{false};
  std::thread waiter([&] { closed_seen = ch.wait_closed_until(std::chrono::steady_clock::now() + 10s); });
  std::thread receiver([&] { EXPECT_EQ(ch.recv(), 7); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ch.send(7));  // reaches the receiver, not the close waiter
  receiver.join();
  EXPECT_FALSE(closed_seen);
  ch.close();
  waiter.join();
  EXPECT_TRUE(closed_seen);
}

TEST(BoundedChannel, ManyProducersLoseNothing) {
  BoundedChannel<int> ch(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(ch.send(p * 1000 + i));
    });
  }
  long sum = 0;
  int count = 0;
  std::thread consumer([&] {
    while (auto v = ch.recv()) {
      sum += *v;
      ++count;
    }
  });
  for (auto& t : producers) t.join();
  ch.close();
  consumer.join();
  EXPECT_EQ(count, 2000);
  EXPECT_EQ(sum, 4 * (499 * 500 / 2) + 500 * (0 + 1000 + 2000 + 3000));
}

TEST(AbortSignal, ClonesShareOneFlag) {
  AbortSignal a;
  AbortSignal b = a;
  AbortSignal other;
  EXPECT_FALSE(a.is_aborted());
  b.abort();
  EXPECT_TRUE(a.is_aborted());
  EXPECT_TRUE(b.is_aborted());
  EXPECT_FALSE(other.is_aborted());
  a.abort();  // again: no failure, still set
  EXPECT_TRUE(b.is_aborted());
  a.reset();
  EXPECT_FALSE(b.is_aborted());
  EXPECT_TRUE(a.same_signal(b));
  EXPECT_FALSE(a.same_signal(other));
}

TEST(AbortSignal, WaitersWakeOnAbortAndNotOnReset) {
  AbortSignal signal;
  EXPECT_FALSE(signal.wait_for(10ms));
  signal.abort();
  EXPECT_TRUE(signal.wait_for(0ms));  // already set: at once
  signal.cancelled();
  signal.reset();

  // Two waiters on clones complete on one abort.
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([clone = signal, &woke] {
      clone.cancelled();
      ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  signal.reset();  // wakes nobody
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  signal.abort();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 2);
}

// Whether thread `tid` of this process is asleep in the kernel: for a thread
// that has nothing else to block on, inside its wait. A sleep of the test's
// own would not do: under load the waiter may not have reached the wait, and
// a reset before it begins rightly leaves it waiting.
bool thread_is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(AbortSignal, AbortThenImmediateResetStillWakesWaiter) {
  // An abort must not be lost to a reset racing the waiter's wake-up.
  for (int round = 0; round < 50; ++round) {
    AbortSignal signal;
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
      tid = ::gettid();
      EXPECT_TRUE(signal.wait_for(10s));
    });
    while (tid.load() == 0) std::this_thread::yield();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!thread_is_sleeping(tid.load()) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    signal.abort();
    signal.reset();
    waiter.join();
  }
}

TEST(AbortSignal, CallbacksFireWhileRegistered) {
  AbortSignal signal;
  std::atomic<int> calls{0};
  {
    AbortRegistration reg = signal.on_abort([&] { ++calls; });
    signal.abort();
    EXPECT_EQ(calls.load(), 1);
    signal.reset();
    signal.abort();
    EXPECT_EQ(calls.load(), 2);
  }
  signal.abort();  // registration gone
  EXPECT_EQ(calls.load(), 2);

  // Registering on an aborted signal fires at once.
  AbortRegistration late = signal.on_abort([&] { ++calls; });
  EXPECT_EQ(calls.load(), 3);
  AbortRegistration moved = std::move(late);
  signal.abort();
  EXPECT_EQ(calls.load(), 4);
  moved.reset();
  signal.abort();
  EXPECT_EQ(calls.load(), 4);
}

}  // namespace
}  // namespace support
