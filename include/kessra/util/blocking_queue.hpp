// The first-in first-out queue through which the framework's threads hand
// objects to each other.
#ifndef KESSRA_UTIL_BLOCKING_QUEUE_HPP_
#define KESSRA_UTIL_BLOCKING_QUEUE_HPP_

#include <cstddef>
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

}  // namespace kessra

#endif  // KESSRA_UTIL_BLOCKING_QUEUE_HPP_
