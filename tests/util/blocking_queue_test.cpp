#include "kessra/util/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <boost/thread.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace kessra {
namespace {

TEST(BlockingQueueTest, ElementsComeOutInTheOrderPushed) {
  BlockingQueue<int> queue;
  for (int i = 0; i < 5; ++i) queue.push(i * 10);
  EXPECT_EQ(queue.size(), 5u);
  int front = -1;
  EXPECT_TRUE(queue.try_peek(&front));
  EXPECT_EQ(front, 0);
  EXPECT_EQ(queue.pop(), 0);
  EXPECT_TRUE(queue.try_pop(&front));
  EXPECT_EQ(front, 10);
  EXPECT_EQ(queue.peek(), 20);
  EXPECT_EQ(queue.pop("unused"), 20);
  EXPECT_EQ(queue.pop(), 30);
  EXPECT_EQ(queue.pop(), 40);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueueTest, TakingFromAnEmptyQueueWithoutWaitingFails) {
  BlockingQueue<int*> queue;
  int value = 5;
  int* out = &value;
  EXPECT_FALSE(queue.try_pop(&out));
  EXPECT_FALSE(queue.try_peek(&out));
  EXPECT_EQ(out, &value);
}

TEST(BlockingQueueTest, PeekThenPopReturnTheSameElement) {
  BlockingQueue<int> queue;
  queue.push(42);
  EXPECT_EQ(queue.peek(), 42);
  EXPECT_EQ(queue.pop(), 42);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueueTest, APopWaitsForAnotherThreadsPush) {
  BlockingQueue<int> queue;
  std::atomic<int> popped{-1}, peeked{-1};
  std::thread consumer([&]() {
    peeked = queue.peek();
    popped = queue.pop();
  });
  queue.push(7);
  consumer.join();
  EXPECT_EQ(peeked, 7);
  EXPECT_EQ(popped, 7);
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
  BlockingQueue<int> queue;
  const int kPerThread = 2000, kThreads = 4;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t]() {
      for (int i = 0; i < kPerThread; ++i) queue.push(t * kPerThread + i);
    });
    threads.emplace_back([&queue, &sum]() {
      for (int i = 0; i < kPerThread; ++i) sum += queue.pop();
    });
  }
  for (std::thread& t : threads) t.join();
  const long n = kThreads * kPerThread;
  EXPECT_EQ(sum, n * (n - 1) / 2);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingQueueTest, AnInterruptedWaitLeavesTheQueueUnchangedAndUnlocked) {
  BlockingQueue<int> queue;
  std::atomic<int> interrupted{0};
  std::atomic<bool> waiting{false};
  boost::thread consumer([&]() {
    waiting = true;
    try {
      queue.pop();
    } catch (boost::thread_interrupted&) {
      ++interrupted;
    }
    try {
      queue.peek();
    } catch (boost::thread_interrupted&) {
      ++interrupted;
    }
  });
  while (!waiting) std::this_thread::yield();
  consumer.interrupt();
  // The second wait is interrupted too; the request is made again as soon
  // as the first one has been taken.
  while (interrupted < 1) std::this_thread::yield();
  consumer.interrupt();
  consumer.join();
  EXPECT_EQ(interrupted, 2);
  EXPECT_EQ(queue.size(), 0u);
  queue.push(1);
  EXPECT_EQ(queue.pop(), 1);
}

// A closed queue still gives out what was queued before; after that, every
// wait raises the closing text instead of waiting, and a second close
// changes nothing.
TEST(BlockingQueueTest, AClosedQueueEmptiesThenRaisesItsFailure) {
  ScopedThrowingChecks throwing;
  BlockingQueue<int> queue;
  queue.push(1);
  queue.push(2);
  EXPECT_FALSE(queue.closed());
  queue.close("Check failed: producer broke");
  queue.close("a later close");
  EXPECT_TRUE(queue.closed());
  EXPECT_EQ(queue.peek(), 1);
  EXPECT_EQ(queue.pop(), 1);
  int out = -1;
  EXPECT_TRUE(queue.pop_unless_closed(&out));
  EXPECT_EQ(out, 2);
  EXPECT_FALSE(queue.pop_unless_closed(&out));
  EXPECT_FALSE(queue.try_pop(&out));
  EXPECT_EQ(out, 2);
  for (int i = 0; i < 2; ++i) {
    try {
      queue.pop("waiting");
      ADD_FAILURE() << "a pop of the closed queue returned";
    } catch (const CheckError& e) {
      EXPECT_STREQ(e.what(), "Check failed: producer broke");
    }
    try {
      queue.peek();
      ADD_FAILURE() << "a peek of the closed queue returned";
    } catch (const CheckError& e) {
      EXPECT_STREQ(e.what(), "Check failed: producer broke");
    }
  }
}

// Consumers already waiting when the queue closes wake up: none waits for
// ever on a producer that has gone.
TEST(BlockingQueueTest, ClosingWakesEveryWaiter) {
  BlockingQueue<int> queue;
  std::atomic<int> waiting{0}, raised{0}, refused{0};
  vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&, i]() {
      ScopedThrowingChecks throwing;
      ++waiting;
      try {
        if (i == 0) {
          queue.pop();
        } else if (i == 1) {
          queue.peek();
        } else {
          int out;
          if (!queue.pop_unless_closed(&out)) ++refused;
          return;
        }
      } catch (const CheckError& e) {
        if (string(e.what()) == "gone") ++raised;
      }
    });
  }
  while (waiting < 3) std::this_thread::yield();
  queue.close("gone");
  for (std::thread& consumer : consumers) consumer.join();
  EXPECT_EQ(raised, 2);
  EXPECT_EQ(refused, 1);
}

TEST(BlockingQueueDeathTest, AClosedQueueEndsTheProcessOutsideThrowingMode) {
  EXPECT_DEATH(
      {
        BlockingQueue<int> queue;
        queue.close("Check failed: the producer's own text");
        queue.pop();
      },
      "Check failed: the producer's own text");
}

TEST(BlockingQueueTest, DestroyingAQueueReleasesSharedElementsOnly) {
  auto shared = std::make_shared<int>(9);
  int plain = 4;
  {
    BlockingQueue<shared_ptr<int> > queue;
    queue.push(shared);
    queue.push(shared);
    EXPECT_EQ(shared.use_count(), 3);
    BlockingQueue<int*> pointers;
    pointers.push(&plain);  // would crash on destruction if it were deleted
  }
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(plain, 4);
}

// Makes counted waits one at a time: before each pop the thread requests its
// own interruption, so the pop finds the queue empty, counts (and maybe
// logs) one wait, and leaves that wait at once with the interruption.
class CountedWaits {
 public:
  explicit CountedWaits(boost::thread* self) : self_(self) {}
  void Wait(BlockingQueue<int>* queue, const std::string& message) {
    self_->interrupt();
    try {
      queue->pop(message);
      ADD_FAILURE() << "pop returned";
    } catch (boost::thread_interrupted&) {
    }
  }

 private:
  boost::thread* self_;
};

// Runs body(waits) on a boost thread that can interrupt itself.
template <typename F>
void OnSelfInterruptingThread(F body) {
  std::atomic<boost::thread*> self{nullptr};
  boost::thread thread([&self, &body]() {
    while (!self) std::this_thread::yield();
    CountedWaits waits(self);
    body(&waits);
  });
  self = &thread;
  thread.join();
}

TEST(BlockingQueueTest, TheWaitMessageIsLoggedOnceEveryThousandWaits) {
  const std::string message = "Waiting for data";
  LogCapture log;
  BlockingQueue<int> first, second;
  size_t before_phase = 0, after_999 = 0, after_1000 = 0, after_3000 = 0;
  int to_first_log = 0;
  OnSelfInterruptingThread([&](CountedWaits* waits) {
    // Earlier tests may have counted waits of this element type: wait until
    // the count reaches the next logging wait.
    const size_t start = log.Messages(message).size();
    while (log.Messages(message).size() == start && to_first_log <= 1000) {
      waits->Wait(&first, message);
      ++to_first_log;
    }
    before_phase = log.Messages(message).size();
    // The count is shared by every queue of the element type, and waits with
    // an empty message neither count nor log.
    for (int i = 0; i < 999; ++i) {
      waits->Wait(i % 2 ? &first : &second, message);
      waits->Wait(&second, "");
    }
    after_999 = log.Messages(message).size();
    waits->Wait(&second, message);
    after_1000 = log.Messages(message).size();
    for (int i = 0; i < 2000; ++i) waits->Wait(&first, message);
    after_3000 = log.Messages(message).size();
  });
  EXPECT_LE(to_first_log, 1000);
  EXPECT_EQ(after_999, before_phase);
  EXPECT_EQ(after_1000, before_phase + 1);
  EXPECT_EQ(after_3000, before_phase + 3);
  EXPECT_EQ(first.size() + second.size(), 0u);
}

TEST(BlockingQueueTest, APopWithoutAMessageNeverLogs) {
  LogCapture log;
  BlockingQueue<int> queue;
  OnSelfInterruptingThread([&](CountedWaits* waits) {
    for (int i = 0; i < 1500; ++i) waits->Wait(&queue, "");
  });
  EXPECT_TRUE(log.Messages().empty());
}

// Queues of one element type lock different mutexes but share the wait
// count: concurrent waits on them must neither lose nor repeat a count.
// Any 8000 successive counts hold exactly 8 logging ones.
TEST(BlockingQueueTest, ConcurrentWaitsOnDifferentQueuesShareOneExactCount) {
  const std::string message = "Data layer prefetch queue empty";
  LogCapture log;
  const int kThreads = 4, kWaitsEach = 2000;
  std::vector<std::unique_ptr<BlockingQueue<int> > > queues;
  for (int t = 0; t < kThreads; ++t) {
    queues.emplace_back(new BlockingQueue<int>());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    BlockingQueue<int>* queue = queues[t].get();
    threads.emplace_back([queue, &message]() {
      OnSelfInterruptingThread([&](CountedWaits* waits) {
        for (int i = 0; i < kWaitsEach; ++i) waits->Wait(queue, message);
      });
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(log.Messages(message).size(),
            static_cast<size_t>(kThreads * kWaitsEach / 1000));
}

}  // namespace
}  // namespace kessra
