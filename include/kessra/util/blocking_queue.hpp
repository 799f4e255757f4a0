// The first-in first-out queue through which the framework's threads hand
// objects to each other.
#ifndef KESSRA_UTIL_BLOCKING_QUEUE_HPP_
#define KESSRA_UTIL_BLOCKING_QUEUE_HPP_

#include <boost/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>

#include "kessra/common.hpp"

namespace kessra {

// A mutex-guarded queue of copies of T. pop and peek wait for an element;
// their waits are interruption points of the thread library, which is how a
// worker blocked on an empty queue is stopped. The queue never creates or
// deletes what pointer elements point to.
template <typename T>
class BlockingQueue {
 public:
  BlockingQueue();

  void push(const T& t);

  // False, leaving *t alone, when the queue is empty.
  bool try_pop(T* t);

  // Waits for an element, removes it and returns it. A non-empty message is
  // logged at the first wait and then once every 1000 waits, counted over
  // every queue of this element type in the process.
  T pop(const string& log_on_wait = "");

  // False, leaving *t alone, when the queue is empty.
  bool try_peek(T* t);

  // Waits for an element and returns a copy of it, leaving it queued.
  T peek();

  size_t size() const;

 protected:
  class sync;

  std::queue<T> queue_;
  shared_ptr<sync> sync_;

  DISABLE_COPY_AND_ASSIGN(BlockingQueue);
};

// Defined here in full, so that the code using an element type instantiates
// the queue of that type; the library holds no list of element types.

template <typename T>
class BlockingQueue<T>::sync {
 public:
  mutable boost::mutex mutex_;
  boost::condition_variable condition_;
};

namespace blocking_queue_internal {

// Counts the waits of pops that carry a message, one counter per element
// type for the whole process. Queues of one type lock different mutexes, so
// the counter is atomic; fetch_add hands every wait its own number, and the
// waits numbered 1, 1001, 2001, ... log. As an inline function's static it
// stays one counter whichever modules instantiate the queue.
template <typename T>
inline bool counted_wait_logs() {
  static std::atomic<uint64_t> waits(0);
  return waits.fetch_add(1, std::memory_order_relaxed) % 1000 == 0;
}

}  // namespace blocking_queue_internal

template <typename T>
BlockingQueue<T>::BlockingQueue() : sync_(new sync()) {}

template <typename T>
void BlockingQueue<T>::push(const T& t) {
  {
    boost::mutex::scoped_lock lock(sync_->mutex_);
    queue_.push(t);
  }
  sync_->condition_.notify_one();
}

template <typename T>
bool BlockingQueue<T>::try_pop(T* t) {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  if (queue_.empty()) return false;
  *t = queue_.front();
  queue_.pop();
  return true;
}

template <typename T>
T BlockingQueue<T>::pop(const string& log_on_wait) {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  // A woken waiter looks again: another consumer may have taken the element.
  while (queue_.empty()) {
    if (!log_on_wait.empty() && blocking_queue_internal::counted_wait_logs<T>()) {
      LOG(INFO) << log_on_wait;
    }
    sync_->condition_.wait(lock);
  }
  T t = queue_.front();
  queue_.pop();
  return t;
}

template <typename T>
bool BlockingQueue<T>::try_peek(T* t) {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  if (queue_.empty()) return false;
  *t = queue_.front();
  return true;
}

template <typename T>
T BlockingQueue<T>::peek() {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  while (queue_.empty()) {
    sync_->condition_.wait(lock);
  }
  return queue_.front();
}

template <typename T>
size_t BlockingQueue<T>::size() const {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  return queue_.size();
}

}  // namespace kessra

#endif  // KESSRA_UTIL_BLOCKING_QUEUE_HPP_
