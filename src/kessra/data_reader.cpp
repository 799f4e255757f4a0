#include "kessra/data_reader.hpp"

#include <boost/thread.hpp>

#include <cstddef>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kessra {

namespace {

// An object built on first use and never destroyed. It lives in static
// storage rather than on the heap, so that a module unloaded before the leak
// checker looks leaves no block behind. Objects of one type are told apart
// by their tags.
template <typename T, int Tag>
class Undestroyed {
 public:
  static T& Get() {
    static Undestroyed object;
    return *reinterpret_cast<T*>(object.storage_);
  }

 private:
  Undestroyed() { new (storage_) T(); }
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace

map<const string, std::weak_ptr<DataReader::Body> >& DataReader::bodies_ =
    Undestroyed<map<const string, std::weak_ptr<DataReader::Body> >, 0>::Get();
boost::mutex& DataReader::bodies_mutex_ = Undestroyed<boost::mutex, 0>::Get();

namespace {

// The databases the Bodies read, by backend and source, with the number of
// Bodies reading each. A store is closed under the same lock under which it
// is opened, so a Body that comes while the last reader of a source is
// going never opens it a second time.
struct OpenDB {
  std::unique_ptr<db::DB> db;
  int users;
};
// Never destroyed, like the Bodies' map: the last reader of a database may
// be released at process exit, and it closes its cursor on the database.
boost::mutex& open_dbs_mutex = Undestroyed<boost::mutex, 1>::Get();
map<string, OpenDB>& open_dbs = Undestroyed<map<string, OpenDB>, 1>::Get();

void ReleaseDB(const string& key) {
  boost::mutex::scoped_lock lock(open_dbs_mutex);
  auto entry = open_dbs.find(key);
  CHECK(entry != open_dbs.end());
  if (--entry->second.users == 0) open_dbs.erase(entry);
}

// The source opened for reading; the last release closes it.
shared_ptr<db::DB> AcquireDB(const DataParameter& param) {
  const string key = std::to_string(param.backend()) + ":" + param.source();
  boost::mutex::scoped_lock lock(open_dbs_mutex);
  auto entry = open_dbs.find(key);
  if (entry == open_dbs.end()) {
    std::unique_ptr<db::DB> store(db::GetDB(param.backend()));
    store->Open(param.source(), db::READ_ONLY);
    entry = open_dbs.emplace(key, OpenDB{std::move(store), 0}).first;
  }
  ++entry->second.users;
  return shared_ptr<db::DB>(entry->second.db.get(),
                            [key](db::DB*) { ReleaseDB(key); });
}

}  // namespace

DataReader::DataReader(const LayerParameter& param)
    : pair_(new QueuePair(param.data_param().prefetch() *
                          param.data_param().batch_size())) {
  // Declared outside the lock: when it turns out to be the last hold of a
  // going Body, that Body is joined after the lock is released.
  shared_ptr<Body> body;
  boost::mutex::scoped_lock lock(bodies_mutex_);
  const string key = source_key(param);
  auto entry = bodies_.find(key);
  if (entry != bodies_.end()) body = entry->second.lock();
  if (body && body->serves(param)) {
    shared_body_ = body;
  } else {
    // No Body of this key deals to this reader any more: a reader that comes
    // after the others of its key were all served (a second net on the same
    // description, the test net beside the training net) reads the source
    // from its first record on a Body of its own.
    shared_body_.reset(new Body(param));
    // A Body still waiting for the readers of other solvers stays the one
    // they find, unless it has failed.
    if (!body || !body->collecting() || body->failed()) {
      bodies_[key] = shared_body_;
    }
  }
  shared_body_->attach(pair_);
}

DataReader::~DataReader() {
  const string key = source_key(shared_body_->param_);
  // A Body that others still hold stops dealing to this reader, also when
  // it waits for one of this reader's Datums.
  pair_->free_datums_.close("The reader of these records has gone");
  // Releasing the last hold joins the reader thread, which must not wait
  // for the lock that readers of other keys take.
  shared_body_.reset();
  boost::mutex::scoped_lock lock(bodies_mutex_);
  auto entry = bodies_.find(key);
  if (entry != bodies_.end() && entry->second.expired()) bodies_.erase(entry);
}

DataReader::QueuePair::QueuePair(int size) {
  // The Datums are made once and reused for every record.
  datums_.reserve(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    datums_.emplace_back(new Datum());
    free_datums_.push(datums_.back().get());
  }
}

DataReader::QueuePair::~QueuePair() {}

DataReader::Body::Body(const LayerParameter& param)
    : param_(param),
      solver_count_(param.phase() == TRAIN ? Kessra::solver_count() : 1),
      attached_(0),
      has_failed_(false) {
  const DataParameter& data_param = param_.data_param();
  db_ = AcquireDB(data_param);
  cursor_.reset(db_->NewCursor());
  // The reader thread moves records without asking whether there is one.
  CHECK(cursor_->valid()) << "Database " << data_param.source()
                          << " holds no records";
  StartInternalThread();
}

DataReader::Body::~Body() {
  StopInternalThread();
  // The cursor borrows the database's handles.
  cursor_.reset();
  db_.reset();
}

bool DataReader::Body::serves(const LayerParameter& param) const {
  return collecting() && !failed() && param.phase() == param_.phase();
}

void DataReader::Body::attach(const shared_ptr<QueuePair>& pair) {
  ++attached_;
  boost::mutex::scoped_lock lock(failure_mutex_);
  if (!has_failed_) {
    new_queue_pairs_.push(pair);
  } else {
    pair->full_datums_.close(failure_);
  }
}

void DataReader::Body::InternalThreadEntry() {
  try {
    // Each reader gets its first record as soon as it arrives, without
    // waiting for the others.
    for (int i = 0; i < solver_count_; ++i) {
      // Listed before it is read to, so that a failure closes its queue.
      pairs_.push_back(new_queue_pairs_.pop());
      if (!read_one(cursor_.get(), pairs_.back().get())) pairs_.pop_back();
    }
    while (!must_stop() && !pairs_.empty()) {
      // A reader that has gone leaves the turn to the others.
      for (size_t i = 0; i < pairs_.size();) {
        if (read_one(cursor_.get(), pairs_[i].get())) {
          ++i;
        } else {
          pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      // Readers beyond the ones dealt to get Bodies of their own.
      CHECK_EQ(new_queue_pairs_.size(), 0);
    }
  } catch (boost::thread_interrupted&) {
    // Stopped by the last reader.
  }
  // With every reader gone none comes any more: the Body no longer serves.
}

void DataReader::Body::InternalThreadFailed(const string& failure) {
  boost::mutex::scoped_lock lock(failure_mutex_);
  has_failed_ = true;
  failure_ = failure;
  for (const shared_ptr<QueuePair>& pair : pairs_) {
    pair->full_datums_.close(failure);
  }
  shared_ptr<QueuePair> waiting;
  while (new_queue_pairs_.try_pop(&waiting)) {
    waiting->full_datums_.close(failure);
  }
  pairs_.clear();
}

bool DataReader::Body::read_one(db::Cursor* cursor, QueuePair* pair) {
  if (pair->free_datums_.closed()) return false;
  Datum* datum = nullptr;
  if (!pair->free_datums_.pop_unless_closed(&datum)) return false;
  CHECK(datum->ParseFromString(cursor->value()))
      << "Record " << cursor->key() << " of " << param_.data_param().source()
      << " is not a Datum";
  pair->full_datums_.push(datum);

  cursor->Next();
  if (!cursor->valid()) cursor->SeekToFirst();
  return true;
}

}  // namespace kessra
