#include "kessra/blob.hpp"

#include <climits>
#include <cstdint>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/syncedmem.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {

// A dim stored as 64 bits in a message. One that a blob cannot hold is
// refused rather than narrowed: narrowing would let a stored 2^32 + 5 pass as
// 5. A negative dim that fits 32 bits narrows to itself and is refused by
// Reshape's own dim check.
int StoredDim(const int64_t dim) {
  if (dim < 0 && dim >= INT_MIN) return static_cast<int>(dim);
  CHECK_GE(dim, 0);
  CHECK_LE(dim, 2147483647) << "blob size exceeds INT_MAX";
  return static_cast<int>(dim);
}

// Conversions of stored values to the element type: double to float takes
// the nearest value, to int truncates toward zero, to unsigned truncates
// toward zero to 64 bits and keeps the low 32.
template <typename Dtype>
Dtype FromStored(const double value) {
  return static_cast<Dtype>(value);
}

template <>
unsigned int FromStored<unsigned int>(const double value) {
  return static_cast<unsigned int>(static_cast<int64_t>(value));
}

// The element count of `shape` after the checks of Reshape, with its
// messages; nothing is allocated. The running count is a local named like the
// member it becomes, so the check reads as the member's.
int CheckedCount(const vector<int>& shape) {
  CHECK_LE(shape.size(), kMaxBlobAxes);
  int count_ = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    CHECK_GE(shape[i], 0);
    // The count, a 32-bit int, may not pass INT_MAX.
    if (count_ != 0) {
      CHECK_LE(shape[i], 2147483647 / count_) << "blob size exceeds INT_MAX";
    }
    count_ *= shape[i];
  }
  return count_;
}

vector<int> StoredDims(const BlobShape& shape) {
  CHECK_LE(shape.dim_size(), kMaxBlobAxes);
  vector<int> dims(shape.dim_size());
  for (int i = 0; i < shape.dim_size(); ++i) {
    dims[i] = StoredDim(shape.dim(i));
  }
  return dims;
}

// A legacy message always gives four axes; a field left out reads 0.
vector<int> StoredShape(const BlobProto& proto) {
  if (proto.has_num() || proto.has_channels() || proto.has_height() ||
      proto.has_width()) {
    return vector<int>{proto.num(), proto.channels(), proto.height(),
                       proto.width()};
  }
  return StoredDims(proto.shape());
}

// Storage that no allocation has reached yet and that no other blob or
// holder shares.
bool Untouched(const shared_ptr<SyncedMemory>& memory) {
  return memory && memory.use_count() == 1 &&
         memory->head() == SyncedMemory::HEAD_UNINITIALIZED;
}

template <typename Dtype, typename Values>
void CopyStored(const Values& values, Dtype* out) {
  const int n = values.size();
  for (int i = 0; i < n; ++i) {
    out[i] = FromStored<Dtype>(values.Get(i));
  }
}

}  // namespace

template <typename Dtype>
Blob<Dtype>::Blob(const int num, const int channels, const int height,
                  const int width)
    : capacity_(0) {
  Reshape(num, channels, height, width);
}

template <typename Dtype>
Blob<Dtype>::Blob(const vector<int>& shape) : capacity_(0) {
  Reshape(shape);
}

template <typename Dtype>
void Blob<Dtype>::Reshape(const int num, const int channels, const int height,
                          const int width) {
  vector<int> shape(4);
  shape[0] = num;
  shape[1] = channels;
  shape[2] = height;
  shape[3] = width;
  Reshape(shape);
}

template <typename Dtype>
void Blob<Dtype>::Reshape(const vector<int>& shape) {
  // Every dim is checked before anything changes, so a refused shape leaves
  // the blob as it was.
  count_ = CheckedCount(shape);
  shape_ = shape;
  if (!shape_data_ || shape_data_->size() < shape.size() * sizeof(int)) {
    shape_data_.reset(new SyncedMemory(shape.size() * sizeof(int)));
  }
  int* shape_data = static_cast<int*>(shape_data_->mutable_cpu_data());
  for (size_t i = 0; i < shape.size(); ++i) shape_data[i] = shape[i];
  const size_t needed = static_cast<size_t>(count_) * sizeof(Dtype);
  if (count_ > capacity_) {
    capacity_ = count_;
    data_.reset(new SyncedMemory(needed));
    diff_.reset(new SyncedMemory(needed));
    return;
  }
  // A capacity that no read or write has reached yet is only a promise: a
  // blob reshaped to a huge shape and back would otherwise allocate the huge
  // size on its next read. Such storage takes the size of the current shape.
  if (count_ < capacity_ && Untouched(data_) && Untouched(diff_)) {
    capacity_ = count_;
    data_.reset(new SyncedMemory(needed));
    diff_.reset(new SyncedMemory(needed));
    return;
  }
  // Within the capacity the buffers stay, unless one of them was taken from a
  // smaller blob by sharing: that one cannot hold the new count, so this blob
  // gets a buffer of its own capacity again instead of reaching past it.
  const size_t capacity_bytes = static_cast<size_t>(capacity_) * sizeof(Dtype);
  if (data_ && data_->size() < needed) {
    data_.reset(new SyncedMemory(capacity_bytes));
  }
  if (diff_ && diff_->size() < needed) {
    diff_.reset(new SyncedMemory(capacity_bytes));
  }
}

template <typename Dtype>
void Blob<Dtype>::Reshape(const BlobShape& shape) {
  Reshape(StoredDims(shape));
}

template <typename Dtype>
string Blob<Dtype>::shape_string() const {
  ostringstream stream;
  for (size_t i = 0; i < shape_.size(); ++i) {
    stream << shape_[i] << " ";
  }
  stream << "(" << count_ << ")";
  return stream.str();
}

// A blob has buffers from the first reshape to a count above 0 on; an empty
// batch or item that has never held an element leaves it without any.
template <typename Dtype>
string Blob<Dtype>::NoMemoryMessage(const char* what) const {
  return "Blob of shape " + shape_string() +
         " has never held an element, so it has no " + what + " memory.";
}

template <typename Dtype>
const Dtype* Blob<Dtype>::cpu_data() const {
  CHECK(data_) << NoMemoryMessage("data");
  return static_cast<const Dtype*>(data_->cpu_data());
}

template <typename Dtype>
void Blob<Dtype>::set_cpu_data(Dtype* data) {
  CHECK(data);
  CHECK(data_);
  // The buffer may have room for a larger shape of the past; the caller's
  // array holds the current one, so copies to the device move only that.
  data_->set_cpu_data(data, static_cast<size_t>(count_) * sizeof(Dtype));
}

template <typename Dtype>
const int* Blob<Dtype>::gpu_shape() const {
  CHECK(shape_data_);
  return static_cast<const int*>(shape_data_->gpu_data());
}

template <typename Dtype>
const Dtype* Blob<Dtype>::gpu_data() const {
  CHECK(data_) << NoMemoryMessage("data");
  return static_cast<const Dtype*>(data_->gpu_data());
}

template <typename Dtype>
const Dtype* Blob<Dtype>::cpu_diff() const {
  CHECK(diff_) << NoMemoryMessage("diff");
  return static_cast<const Dtype*>(diff_->cpu_data());
}

template <typename Dtype>
const Dtype* Blob<Dtype>::gpu_diff() const {
  CHECK(diff_) << NoMemoryMessage("diff");
  return static_cast<const Dtype*>(diff_->gpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_cpu_data() {
  CHECK(data_) << NoMemoryMessage("data");
  return static_cast<Dtype*>(data_->mutable_cpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_gpu_data() {
  CHECK(data_) << NoMemoryMessage("data");
  return static_cast<Dtype*>(data_->mutable_gpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_cpu_diff() {
  CHECK(diff_) << NoMemoryMessage("diff");
  return static_cast<Dtype*>(diff_->mutable_cpu_data());
}

template <typename Dtype>
Dtype* Blob<Dtype>::mutable_gpu_diff() {
  CHECK(diff_) << NoMemoryMessage("diff");
  return static_cast<Dtype*>(diff_->mutable_gpu_data());
}

template <typename Dtype>
void Blob<Dtype>::ShareData(const Blob& other) {
  CHECK_EQ(count_, other.count());
  data_ = other.data();
}

template <typename Dtype>
void Blob<Dtype>::ShareDiff(const Blob& other) {
  CHECK_EQ(count_, other.count());
  diff_ = other.diff();
}

// ---- Arithmetic -------------------------------------------------------------
// The masks and index maps have none.

namespace {

// Runs op with the face (see kessra/util/device_math.hpp) of the copy that
// holds the latest values of memory: the host's while only it has them, the
// device's once it has them, alone or in step with the host. Memory never
// written gives Result(), without a call.
template <typename Result, typename Op>
Result OnLatestCopy(const shared_ptr<SyncedMemory>& memory, Op op) {
  if (!memory) return Result();
  switch (memory->head()) {
    case SyncedMemory::HEAD_AT_CPU: return op(CpuMath());
    case SyncedMemory::HEAD_AT_GPU:
    case SyncedMemory::HEAD_SYNCED: return op(GpuMath());
    case SyncedMemory::HEAD_UNINITIALIZED: return Result();
  }
  return Result();
}

}  // namespace

template <>
void Blob<unsigned int>::Update() {
  NOT_IMPLEMENTED;
}
template <>
void Blob<int>::Update() {
  NOT_IMPLEMENTED;
}

template <typename Dtype>
void Blob<Dtype>::Update() {
  const SyncedMemory::HeadState head =
      data_ ? data_->head() : SyncedMemory::HEAD_UNINITIALIZED;
  if (head == SyncedMemory::HEAD_UNINITIALIZED) {
    LOG(FATAL) << "Syncedmem not initialized.";
  }
  OnLatestCopy<void>(data_, [this](auto math) {
    using M = decltype(math);
    M::axpy(count_, Dtype(-1), M::diff(*this), M::mutable_data(*this));
  });
}

template <>
unsigned int Blob<unsigned int>::asum_data() const {
  NOT_IMPLEMENTED;
  return 0;
}
template <>
int Blob<int>::asum_data() const {
  NOT_IMPLEMENTED;
  return 0;
}

template <typename Dtype>
Dtype Blob<Dtype>::asum_data() const {
  return OnLatestCopy<Dtype>(data_, [this](auto math) {
    using M = decltype(math);
    return M::asum(count_, M::data(*this));
  });
}

template <>
unsigned int Blob<unsigned int>::asum_diff() const {
  NOT_IMPLEMENTED;
  return 0;
}
template <>
int Blob<int>::asum_diff() const {
  NOT_IMPLEMENTED;
  return 0;
}

template <typename Dtype>
Dtype Blob<Dtype>::asum_diff() const {
  return OnLatestCopy<Dtype>(diff_, [this](auto math) {
    using M = decltype(math);
    return M::asum(count_, M::diff(*this));
  });
}

template <>
unsigned int Blob<unsigned int>::sumsq_data() const {
  NOT_IMPLEMENTED;
  return 0;
}
template <>
int Blob<int>::sumsq_data() const {
  NOT_IMPLEMENTED;
  return 0;
}

template <typename Dtype>
Dtype Blob<Dtype>::sumsq_data() const {
  return OnLatestCopy<Dtype>(data_, [this](auto math) {
    using M = decltype(math);
    const Dtype* data = M::data(*this);
    return M::dot(count_, data, data);
  });
}

template <>
unsigned int Blob<unsigned int>::sumsq_diff() const {
  NOT_IMPLEMENTED;
  return 0;
}
template <>
int Blob<int>::sumsq_diff() const {
  NOT_IMPLEMENTED;
  return 0;
}

template <typename Dtype>
Dtype Blob<Dtype>::sumsq_diff() const {
  return OnLatestCopy<Dtype>(diff_, [this](auto math) {
    using M = decltype(math);
    const Dtype* diff = M::diff(*this);
    return M::dot(count_, diff, diff);
  });
}

template <>
void Blob<unsigned int>::scale_data(unsigned int /*scale_factor*/) {
  NOT_IMPLEMENTED;
}
template <>
void Blob<int>::scale_data(int /*scale_factor*/) {
  NOT_IMPLEMENTED;
}

template <typename Dtype>
void Blob<Dtype>::scale_data(Dtype scale_factor) {
  OnLatestCopy<void>(data_, [this, scale_factor](auto math) {
    using M = decltype(math);
    M::scal(count_, scale_factor, M::mutable_data(*this));
  });
}

template <>
void Blob<unsigned int>::scale_diff(unsigned int /*scale_factor*/) {
  NOT_IMPLEMENTED;
}
template <>
void Blob<int>::scale_diff(int /*scale_factor*/) {
  NOT_IMPLEMENTED;
}

template <typename Dtype>
void Blob<Dtype>::scale_diff(Dtype scale_factor) {
  OnLatestCopy<void>(diff_, [this, scale_factor](auto math) {
    using M = decltype(math);
    M::scal(count_, scale_factor, M::mutable_diff(*this));
  });
}

// ---- Shape comparison, copying and the stored form
// ---------------------------

template <typename Dtype>
bool Blob<Dtype>::ShapeEquals(const BlobProto& other) {
  if (other.has_num() || other.has_channels() || other.has_height() ||
      other.has_width()) {
    // Legacy parameter blobs were matched from the last axis.
    return shape_.size() <= 4 && LegacyShape(-4) == other.num() &&
           LegacyShape(-3) == other.channels() &&
           LegacyShape(-2) == other.height() &&
           LegacyShape(-1) == other.width();
  }
  // Compared at full width: a stored dim that no blob dim can equal makes
  // the shapes differ.
  if (other.shape().dim_size() != num_axes()) return false;
  for (int i = 0; i < num_axes(); ++i) {
    if (static_cast<int64_t>(shape_[i]) != other.shape().dim(i)) return false;
  }
  return true;
}

template <typename Dtype>
void Blob<Dtype>::CopyFrom(const Blob& source, bool copy_diff, bool reshape) {
  if (source.count() != count_ || source.shape() != shape_) {
    if (reshape) {
      ReshapeLike(source);
    } else {
      LOG(FATAL) << "Trying to copy blobs of different sizes.";
    }
  }
  OnModeMath(
      [&](auto math) {
        using M = decltype(math);
        Dtype* destination =
            copy_diff ? M::mutable_diff(*this) : M::mutable_data(*this);
        const Dtype* from = copy_diff ? M::diff(source) : M::data(source);
        M::copy(count_, from, destination);
      },
      StopAtUnknownMode);
}

template <typename Dtype>
void Blob<Dtype>::CheckProto(const BlobProto& proto, bool reshape) {
  CheckedProtoShape(proto, reshape);
}

// The count is a local named like the member, so the checks read as the
// member's.
template <typename Dtype>
vector<int> Blob<Dtype>::CheckedProtoShape(const BlobProto& proto,
                                           bool reshape) {
  vector<int> shape;
  int count_ = this->count_;
  if (reshape) {
    shape = StoredShape(proto);
    count_ = CheckedCount(shape);
  } else {
    CHECK(ShapeEquals(proto)) << "shape mismatch (reshape not set)";
  }
  if (proto.double_data_size() > 0) {
    CHECK_EQ(count_, proto.double_data_size());
  } else {
    CHECK_EQ(count_, proto.data_size());
  }
  if (proto.double_diff_size() > 0) {
    CHECK_EQ(count_, proto.double_diff_size());
  } else if (proto.diff_size() > 0) {
    CHECK_EQ(count_, proto.diff_size());
  }
  return shape;
}

template <typename Dtype>
void Blob<Dtype>::FromProto(const BlobProto& proto, bool reshape) {
  const vector<int> shape = CheckedProtoShape(proto, reshape);
  if (reshape) Reshape(shape);
  Dtype* data_vec = mutable_cpu_data();
  if (proto.double_data_size() > 0) {
    CopyStored(proto.double_data(), data_vec);
  } else {
    CopyStored(proto.data(), data_vec);
  }
  if (proto.double_diff_size() > 0) {
    CopyStored(proto.double_diff(), mutable_cpu_diff());
  } else if (proto.diff_size() > 0) {
    CopyStored(proto.diff(), mutable_cpu_diff());
  }
}

// Only the dims go into `shape`, and only when there is one: a blob without
// axes writes no shape at all.
template <>
void Blob<double>::ToProto(BlobProto* proto, bool write_diff) const {
  proto->clear_shape();
  for (size_t i = 0; i < shape_.size(); ++i) {
    proto->mutable_shape()->add_dim(shape_[i]);
  }
  proto->clear_double_data();
  proto->clear_double_diff();
  const double* data_vec = cpu_data();
  proto->mutable_double_data()->Reserve(count_);
  for (int i = 0; i < count_; ++i) {
    proto->add_double_data(data_vec[i]);
  }
  if (write_diff) {
    const double* diff_vec = cpu_diff();
    proto->mutable_double_diff()->Reserve(count_);
    for (int i = 0; i < count_; ++i) {
      proto->add_double_diff(diff_vec[i]);
    }
  }
}

template <>
void Blob<float>::ToProto(BlobProto* proto, bool write_diff) const {
  proto->clear_shape();
  for (size_t i = 0; i < shape_.size(); ++i) {
    proto->mutable_shape()->add_dim(shape_[i]);
  }
  proto->clear_data();
  proto->clear_diff();
  const float* data_vec = cpu_data();
  proto->mutable_data()->Reserve(count_);
  for (int i = 0; i < count_; ++i) {
    proto->add_data(data_vec[i]);
  }
  if (write_diff) {
    const float* diff_vec = cpu_diff();
    proto->mutable_diff()->Reserve(count_);
    for (int i = 0; i < count_; ++i) {
      proto->add_diff(diff_vec[i]);
    }
  }
}

INSTANTIATE_CLASS(Blob);
template class Blob<int>;
template class Blob<unsigned int>;

}  // namespace kessra
