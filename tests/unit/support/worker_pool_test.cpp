#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support {
namespace {

using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it (bounded, so a fault fails
// the test instead of hanging it).
class Gate {
 public:
  void arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  bool wait_arrived(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_open(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Runs two jobs at once and joins them, which leaves two threads parked.
void park_two(WorkerPool& pool) {
  Gate both;
  auto job = [&] {
    both.arrive();
    both.wait_arrived(2);
  };
  WorkerPool::Handle a = pool.run(job);
  WorkerPool::Handle b = pool.run(job);
  a.join();
  b.join();
}

TEST(WorkerPool, AJobAfterAnotherEndedRunsOnTheSameThread) {
  // Ids of ended threads come back for new ones; a thread-local mark does
  // not.
  static thread_local int mark = 0;
  WorkerPool pool(2);
  std::thread::id first;
  std::thread::id second;
  int seen = 0;
  WorkerPool::Handle a = pool.run([&] {
    first = std::this_thread::get_id();
    mark = 42;
  });
  a.join();
  EXPECT_EQ(pool.idle_count(), 1u);
  WorkerPool::Handle b = pool.run([&] {
    second = std::this_thread::get_id();
    seen = mark;
  });
  b.join();
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(first, second);
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(pool.idle_count(), 1u);
}

TEST(WorkerPool, MoreJobsThanIdleThreadsAllRunAtOnce) {
  constexpr int kJobs = 6;
  WorkerPool pool(2);
  // Two parked threads first, so that some jobs land on parked threads and
  // the rest need new ones.
  park_two(pool);
  ASSERT_EQ(pool.idle_count(), 2u);

  // Every job waits until all of them have started: with any job queued
  // behind another this would never happen.
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<WorkerPool::Handle> handles;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(pool.run([&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      gate.arrive();
      gate.wait_open();
    }));
  }
  EXPECT_TRUE(gate.wait_arrived(kJobs));
  gate.open();
  for (auto& h : handles) h.join();
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kJobs));
  // Only as many as the pool keeps stay parked; the rest have ended.
  EXPECT_EQ(pool.idle_count(), 2u);
}

TEST(WorkerPool, JoinWaitsForTheJobAndItsClosure) {
  WorkerPool pool;
  Gate gate;
  std::atomic<bool> finished{false};
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  WorkerPool::Handle h = pool.run([&, captured = std::move(captured)] {
    gate.wait_open();
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  EXPECT_TRUE(h.joinable());
  gate.open();
  h.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(watch.expired());  // the closure's captures are gone by then
  EXPECT_FALSE(h.joinable());
  h.join();  // an empty handle: returns at once
}

TEST(WorkerPool, DroppingOrReassigningAHandleJoins) {
  WorkerPool pool;
  std::atomic<int> done{0};
  auto slow = [&] {
    std::this_thread::sleep_for(30ms);
    ++done;
  };
  {
    WorkerPool::Handle h = pool.run(slow);
    h = pool.run(slow);  // joins the first
    EXPECT_GE(done.load(), 1);
  }
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkerPool, JoinRethrowsWhatTheJobThrew) {
  WorkerPool pool;
  WorkerPool::Handle h = pool.run([] { throw std::runtime_error("job failed"); });
  EXPECT_THROW(h.join(), std::runtime_error);
  // The thread survives the throw and parks for the next job.
  bool ran = false;
  pool.run([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
  // A throw nobody joins for is dropped with the handle.
  {
    WorkerPool::Handle dropped = pool.run([] { throw std::runtime_error("unseen"); });
  }
}

TEST(WorkerPool, DestroyingThePoolEndsParkedThreadsAndSparesARunningJob) {
  Gate gate;
  std::atomic<bool> finished{false};
  WorkerPool::Handle running;
  {
    WorkerPool pool(4);
    park_two(pool);
    running = pool.run([&] {
      gate.wait_open();
      finished = true;
    });
    EXPECT_EQ(pool.idle_count(), 1u);
  }  // returns although a job still runs; the parked thread has ended
  EXPECT_FALSE(finished);
  gate.open();
  running.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace support
