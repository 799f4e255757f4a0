// The shared background readers of database datasets.
#ifndef KESSRA_DATA_READER_HPP_
#define KESSRA_DATA_READER_HPP_

#include <boost/thread/mutex.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/internal_thread.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/blocking_queue.hpp"
#include "kessra/util/db.hpp"

namespace kessra {

// Hands records of a database to the data layer that owns it. Every reader
// of one layer name and source is served by one Body, which owns the only
// open database and cursor of that pair and one reader thread. In training
// with several solvers the Body deals the records to their readers strictly
// in turn, so that together they see each record once per pass, whatever
// the timing of their threads.
//
// The owner waits for records on full_datums() and gives each used Datum
// back through free_datums(). A Body started in throwing mode that fails a
// check (a record that is not a Datum) closes the full queues of all its
// readers with the check's text, present and future: each reader's next
// wait past its queued records raises it. A failed Body serves no new
// reader, so a later net on the same key reads on a Body of its own. A
// reader that goes leaves the dealing: the Body's other readers then get
// every record.
class DataReader {
 public:
  explicit DataReader(const LayerParameter& param);
  ~DataReader();

  BlockingQueue<Datum*>& free_datums() const { return pair_->free_datums_; }
  BlockingQueue<Datum*>& full_datums() const { return pair_->full_datums_; }

 protected:
  // A reader's Datums move between its two queues. Each Datum is on the free
  // queue, in the reader thread, on the full queue or with the consumer; the
  // pair owns them all, so that one a failed check left with the reader
  // thread or the consumer is deleted too.
  class QueuePair {
   public:
    explicit QueuePair(int size);
    ~QueuePair();

    BlockingQueue<Datum*> free_datums_;
    BlockingQueue<Datum*> full_datums_;

   private:
    std::vector<std::unique_ptr<Datum> > datums_;

    DISABLE_COPY_AND_ASSIGN(QueuePair);
  };

  // Reads the records of one layer name and source for the pairs of its
  // readers, with a cursor of its own. It opens the database and checks
  // that the source holds a record on the thread that makes it, so that a
  // wrong source is reported to the net's builder rather than on the reader
  // thread. Bodies on one source share its open database: neither store may
  // be opened twice in one process.
  class Body : public InternalThread {
   public:
    explicit Body(const LayerParameter& param);
    ~Body() override;

    // Whether a reader of `param` is dealt records by this Body: a Body
    // that has not failed serves readers of its own phase, as many as it
    // was made for. Called under bodies_mutex_.
    bool serves(const LayerParameter& param) const;
    // Hands the pair to the reader thread, or closes its full queue with the
    // failure when the reader thread has failed. Called under bodies_mutex_.
    void attach(const shared_ptr<QueuePair>& pair);
    bool collecting() const { return attached_ < solver_count_; }
    bool failed() const { return thread_failed(); }

   protected:
    void InternalThreadEntry() override;
    void InternalThreadFailed(const string& failure) override;
    // Deals the cursor's record to the pair and moves the cursor on; false,
    // dealing nothing, when the pair's reader has gone.
    bool read_one(db::Cursor* cursor, QueuePair* pair);

    const LayerParameter param_;
    // The number of readers dealt to in turn: the solver count in TRAIN,
    // else one.
    const int solver_count_;
    // Pairs attached so far; guarded by bodies_mutex_.
    int attached_;
    shared_ptr<db::DB> db_;
    std::unique_ptr<db::Cursor> cursor_;
    BlockingQueue<shared_ptr<QueuePair> > new_queue_pairs_;
    // The pairs being dealt to; touched only by the reader thread.
    std::vector<shared_ptr<QueuePair> > pairs_;
    // Orders attaching against failing, so that no pair attached while the
    // reader thread fails is left waiting. Guards the failure.
    boost::mutex failure_mutex_;
    bool has_failed_;
    string failure_;

    friend class DataReader;

    DISABLE_COPY_AND_ASSIGN(Body);
  };

  // The name of the Body of a layer's readers.
  static string source_key(const LayerParameter& param) {
    return param.name() + ":" + param.data_param().source();
  }

  const shared_ptr<QueuePair> pair_;
  shared_ptr<Body> shared_body_;

  // The Bodies in use, by key; a Body lives as long as its readers, the map
  // only observes it. Both objects are never destroyed: a reader held by a
  // static of another file (the MATLAB module's solver list) is released at
  // process exit, after this file's statics would be gone.
  static map<const string, std::weak_ptr<DataReader::Body> >& bodies_;
  // Guards bodies_ and the attaching of readers to Bodies.
  static boost::mutex& bodies_mutex_;

  DISABLE_COPY_AND_ASSIGN(DataReader);
};

}  // namespace kessra

#endif  // KESSRA_DATA_READER_HPP_
