#include "kessra/internal_thread.hpp"

#include <gtest/gtest.h>

#include <boost/thread.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "kessra/common.hpp"
#include "kessra/util/blocking_queue.hpp"
#include "kessra/util/math_functions.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;

// A flag one thread raises and another waits for without an interruption
// point, so that waiting on it ignores stop requests.
class Gate {
 public:
  void Open() { open_ = true; }
  bool is_open() const { return open_; }
  void Wait() const {
    while (!open_) std::this_thread::yield();
  }

 private:
  std::atomic<bool> open_{false};
};

// Runs `body` as its worker and exposes the protected stop test.
class Worker : public InternalThread {
 public:
  template <typename F>
  explicit Worker(F body) : body_(body) {}
  ~Worker() override { StopInternalThread(); }
  bool stop_requested() { return must_stop(); }

 protected:
  void InternalThreadEntry() override { body_(this); }

 private:
  std::function<void(Worker*)> body_;
};

TEST(InternalThreadTest, StoppingWithoutAWorkerDoesNothing) {
  InternalThread thread;
  EXPECT_FALSE(thread.is_started());
  thread.StopInternalThread();
  thread.StopInternalThread();
  EXPECT_FALSE(thread.is_started());
}

TEST(InternalThreadTest, TheBaseWorkerReturnsAtOnceAndCanBeStartedAgain) {
  InternalThread thread;
  thread.StartInternalThread();
  thread.StopInternalThread();
  EXPECT_FALSE(thread.is_started());
  thread.StartInternalThread();
  // Joinable until joined, even once the body has returned.
  EXPECT_TRUE(thread.is_started());
  thread.StopInternalThread();
  EXPECT_FALSE(thread.is_started());
}

TEST(InternalThreadTest, MustStopTurnsTrueWhenTheStopIsRequested) {
  std::atomic<bool> running{false}, saw_stop{false};
  Worker worker([&](Worker* self) {
    running = true;
    // No interruption point: only the stop test ends this loop.
    while (!self->stop_requested()) std::this_thread::yield();
    saw_stop = true;
  });
  EXPECT_FALSE(worker.stop_requested());
  worker.StartInternalThread();
  EXPECT_TRUE(worker.is_started());
  while (!running) std::this_thread::yield();
  EXPECT_FALSE(worker.stop_requested());
  worker.StopInternalThread();
  // The worker could only end after seeing the request, so the request was
  // visible before the join returned.
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(worker.is_started());
  worker.StopInternalThread();
}

TEST(InternalThreadTest, WorkersAreSeededWithSuccessiveDrawsOfTheStarter) {
  const unsigned int seed = 31337;
  Kessra::set_random_seed(seed);
  unsigned int first[2] = {0, 0};
  Worker a([&](Worker*) { first[0] = kessra_rng_rand(); });
  Worker b([&](Worker*) { first[1] = kessra_rng_rand(); });
  a.StartInternalThread();
  b.StartInternalThread();
  a.StopInternalThread();
  b.StopInternalThread();

  std::mt19937 starter(seed);
  const unsigned int seed_a = static_cast<unsigned int>(starter());
  const unsigned int seed_b = static_cast<unsigned int>(starter());
  EXPECT_EQ(first[0], static_cast<unsigned int>(std::mt19937(seed_a)()));
  EXPECT_EQ(first[1], static_cast<unsigned int>(std::mt19937(seed_b)()));
  // Each start took exactly one draw of the starting thread.
  EXPECT_EQ(kessra_rng_rand(), static_cast<unsigned int>(starter()));
}

TEST(InternalThreadTest, AWorkerBlockedInPopEndsWhenStopped) {
  BlockingQueue<int> queue;
  std::atomic<bool> waiting{false}, interrupted{false}, returned{false};
  Worker worker([&](Worker*) {
    waiting = true;
    try {
      queue.pop("worker waiting");
      returned = true;
    } catch (boost::thread_interrupted&) {
      interrupted = true;
      throw;  // ends the thread quietly
    }
  });
  worker.StartInternalThread();
  while (!waiting) std::this_thread::yield();
  worker.StopInternalThread();
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(returned);
  EXPECT_FALSE(worker.is_started());
  EXPECT_EQ(queue.size(), 0u);
  // The queue works on after the interrupted wait.
  queue.push(3);
  EXPECT_EQ(queue.pop(), 3);
}

TEST(InternalThreadTest, TheDestructorStopsTheWorker) {
  BlockingQueue<int> queue;
  std::atomic<bool> interrupted{false};
  {
    Worker worker([&](Worker*) {
      try {
        queue.pop();
      } catch (boost::thread_interrupted&) {
        interrupted = true;
      }
    });
    worker.StartInternalThread();
  }
  EXPECT_TRUE(interrupted);
}

// A worker whose body ignores stop requests until it is released.
class Stubborn : public InternalThread {
 public:
  ~Stubborn() override { StopInternalThread(); }
  Gate release;
  std::atomic<bool> finished{false};

 protected:
  void InternalThreadEntry() override {
    while (!must_stop()) std::this_thread::yield();
    release.Wait();
    finished = true;
  }
};

// Owns a Stubborn worker and stops it while its own stop is pending.
class Owner : public InternalThread {
 public:
  ~Owner() override { StopInternalThread(); }
  Stubborn child;
  std::atomic<bool> stopping_child{false}, done{false};
  std::atomic<bool> child_finished_at_stop{false}, child_joined{false};
  std::atomic<bool> own_request_kept{false};

 protected:
  void InternalThreadEntry() override {
    child.StartInternalThread();
    // Wait, without an interruption point, until this worker's own stop is
    // requested: the request is then pending during the child's join.
    while (!must_stop()) std::this_thread::yield();
    stopping_child = true;
    child.StopInternalThread();
    child_finished_at_stop = child.finished.load();
    child_joined = !child.is_started();
    own_request_kept = boost::this_thread::interruption_requested();
    done = true;
  }
};

TEST(InternalThreadTest, AStopThatIsItselfAskedToStopStillJoinsItsWorker) {
  Owner owner;
  owner.StartInternalThread();
  std::thread stopper([&owner]() { owner.StopInternalThread(); });
  while (!owner.stopping_child) std::this_thread::yield();
  // An owner that gave up its join would be done now, its child still
  // running; give it every chance to before the child is released. The
  // result never depends on how long this takes.
  for (int i = 0; i < 200 && !owner.done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  owner.child.release.Open();
  stopper.join();
  EXPECT_TRUE(owner.done);
  EXPECT_TRUE(owner.child_finished_at_stop);
  EXPECT_TRUE(owner.child_joined);
  // The owner's own stop request is still pending after the join.
  EXPECT_TRUE(owner.own_request_kept);
  EXPECT_FALSE(owner.is_started());
}

// A worker that fails a check and hands its queue's consumer the failure.
class FailingWorker : public InternalThread {
 public:
  ~FailingWorker() override { StopInternalThread(); }
  BlockingQueue<int> out;
  std::atomic<bool> worker_throws{false};
  string failure_seen;
  using InternalThread::RaiseThreadFailure;
  using InternalThread::thread_failed;

 protected:
  void InternalThreadEntry() override {
    worker_throws = checks_throw();
    out.push(1);
    const int wanted = 2;
    CHECK_EQ(wanted, 3) << "the worker's own check";
    out.push(2);
  }
  void InternalThreadFailed(const string& failure) override {
    failure_seen = failure;
    out.close(failure);
  }
};

const char kWorkerFailure[] =
    "Check failed: wanted == 3 (2 vs. 3) the worker's own check";

// Started in throwing mode, the worker throws too: its failure ends it, is
// kept, reaches its consumer through the closed queue after the work done
// before it, and is raised again on the owner's thread whenever asked.
TEST(InternalThreadTest, AWorkerOfAThrowingStarterKeepsItsFirstFailure) {
  FailingWorker worker;
  {
    ScopedThrowingChecks throwing;
    worker.StartInternalThread();
    EXPECT_EQ(worker.out.pop(), 1);
    try {
      worker.out.pop();
      ADD_FAILURE() << "no failure from the worker's queue";
    } catch (const CheckError& e) {
      EXPECT_STREQ(e.what(), kWorkerFailure);
    }
    worker.StopInternalThread();
    EXPECT_TRUE(worker.worker_throws);
    EXPECT_TRUE(worker.thread_failed());
    EXPECT_EQ(worker.failure_seen, kWorkerFailure);
    for (int i = 0; i < 2; ++i) {
      try {
        worker.RaiseThreadFailure();
        ADD_FAILURE() << "no failure raised";
      } catch (const CheckError& e) {
        EXPECT_STREQ(e.what(), kWorkerFailure);
      }
    }
  }
}

// Outside throwing mode the worker's failed check ends the process with its
// text; so does raising a kept failure on a thread that does not throw.
TEST(InternalThreadDeathTest, AFailedCheckOfAWorkerOfAPlainStarterStops) {
  EXPECT_DEATH(
      {
        FailingWorker worker;
        worker.StartInternalThread();
        worker.out.pop();
        worker.out.pop();
      },
      Literal(kWorkerFailure));
  EXPECT_DEATH(
      {
        FailingWorker worker;
        {
          ScopedThrowingChecks throwing;
          worker.StartInternalThread();
        }
        worker.StopInternalThread();
        worker.RaiseThreadFailure();
      },
      Literal(kWorkerFailure));
}

TEST(InternalThreadDeathTest, StartingAStartedWorkerStops) {
  EXPECT_DEATH(
      {
        BlockingQueue<int> queue;
        Worker worker([&](Worker*) { queue.pop(); });
        worker.StartInternalThread();
        worker.StartInternalThread();
      },
      "Check failed: !is_started\\(\\) Threads should persist and not be "
      "restarted\\.");
}

TEST(InternalThreadDeathTest, AWorkerThatJoinsItselfStops) {
  EXPECT_DEATH(
      {
        Worker worker([](Worker* self) {
          // The starter stores the thread object after the thread begins.
          while (!self->is_started()) std::this_thread::yield();
          self->StopInternalThread();
        });
        worker.StartInternalThread();
        worker.StopInternalThread();
      },
      "Thread exception: .+");
}

}  // namespace
}  // namespace kessra
