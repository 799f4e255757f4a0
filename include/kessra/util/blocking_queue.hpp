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
// worker blocked on an empty queue is stopped. A producer that will push no
// more closes the queue, which wakes every waiter: the elements already
// queued are still taken, and after them a wait raises the producer's
// failure instead of waiting for ever. The queue never creates or deletes
// what pointer elements point to.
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

  // Waits for an element and removes it into *t; false, leaving *t alone,
  // once the queue is closed and empty. Never raises the closing failure.
  bool pop_unless_closed(T* t);

  // From now on a pop or peek of the empty queue raises `failure`, the text
  // of a failed check, on the calling thread (a CheckError there in throwing
  // mode, else the end of the process with that text). The first close
  // holds; later ones change nothing.
  void close(const string& failure);
  bool closed() const;

  size_t size() const;

 protected:
  class sync;

  // Raises the closing failure; called without the lock.
  [[noreturn]] static void RaiseClosed(const string& failure);

  std::queue<T> queue_;
  // Guarded by the sync's mutex; closed_ is set once, with failure_.
  bool closed_;
  string failure_;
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
BlockingQueue<T>::BlockingQueue() : closed_(false), sync_(new sync()) {}

template <typename T>
void BlockingQueue<T>::RaiseClosed(const string& failure) {
  LOG(FATAL) << failure;
  // Reached only where failed checks log and go on: the caller still gets no
  // element, so the failure is thrown as it would be in throwing mode.
  throw CheckError(failure);
}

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
  string failure;
  {
    boost::mutex::scoped_lock lock(sync_->mutex_);
    // A woken waiter looks again: another consumer may have taken the
    // element.
    while (queue_.empty() && !closed_) {
      if (!log_on_wait.empty() &&
          blocking_queue_internal::counted_wait_logs<T>()) {
        LOG(INFO) << log_on_wait;
      }
      sync_->condition_.wait(lock);
    }
    if (!queue_.empty()) {
      T t = queue_.front();
      queue_.pop();
      return t;
    }
    failure = failure_;
  }
  RaiseClosed(failure);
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
  string failure;
  {
    boost::mutex::scoped_lock lock(sync_->mutex_);
    while (queue_.empty() && !closed_) {
      sync_->condition_.wait(lock);
    }
    if (!queue_.empty()) return queue_.front();
    failure = failure_;
  }
  RaiseClosed(failure);
}

template <typename T>
bool BlockingQueue<T>::pop_unless_closed(T* t) {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  while (queue_.empty() && !closed_) {
    sync_->condition_.wait(lock);
  }
  if (queue_.empty()) return false;
  *t = queue_.front();
  queue_.pop();
  return true;
}

template <typename T>
void BlockingQueue<T>::close(const string& failure) {
  {
    boost::mutex::scoped_lock lock(sync_->mutex_);
    if (closed_) return;
    closed_ = true;
    failure_ = failure;
  }
  sync_->condition_.notify_all();
}

template <typename T>
bool BlockingQueue<T>::closed() const {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  return closed_;
}

template <typename T>
size_t BlockingQueue<T>::size() const {
  boost::mutex::scoped_lock lock(sync_->mutex_);
  return queue_.size();
}

}  // namespace kessra

#endif  // KESSRA_UTIL_BLOCKING_QUEUE_HPP_
