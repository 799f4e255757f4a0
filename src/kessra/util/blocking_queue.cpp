#include "kessra/util/blocking_queue.hpp"

#include <boost/thread.hpp>

#include <atomic>
#include <cstdint>

#include "kessra/data_reader.hpp"

namespace kessra {

template <typename T>
class BlockingQueue<T>::sync {
 public:
  mutable boost::mutex mutex_;
  boost::condition_variable condition_;
};

namespace {

// Counts the waits of pops that carry a message, one counter per element
// type for the whole process. Queues of one type lock different mutexes, so
// the counter is atomic; fetch_add hands every wait its own number, and the
// waits numbered 1, 1001, 2001, ... log.
template <typename T>
bool counted_wait_logs() {
  static std::atomic<uint64_t> waits(0);
  return waits.fetch_add(1, std::memory_order_relaxed) % 1000 == 0;
}

}  // namespace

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
    if (!log_on_wait.empty() && counted_wait_logs<T>()) {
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

// Element types in use. The data pipeline's batch and record pointers, the
// database reader's queue pairs and the multi-GPU synchronisers join this
// list where those types are defined.
template class BlockingQueue<int>;
template class BlockingQueue<int*>;
template class BlockingQueue<shared_ptr<int> >;
template class BlockingQueue<Datum*>;
template class BlockingQueue<shared_ptr<DataReader::QueuePair> >;

}  // namespace kessra
