// The N-dimensional array of values (data) and their gradients (diff).
#ifndef KESSRA_BLOB_HPP_
#define KESSRA_BLOB_HPP_

#include <climits>
#include <string>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/syncedmem.hpp"

namespace kessra {

const int kMaxBlobAxes = 32;

// Data and diff each live in a SyncedMemory, so either can be read or written
// on the host or on the GPU; a third buffer holds the dims for GPU kernels.
// Elements are row-major (the last axis varies fastest).
//
// Storage only grows: a reshape reallocates only when the count exceeds the
// capacity, so layers can reshape their tops on every pass for free. Storage
// that was never allocated and is shared with nobody follows the shape down
// instead, so a huge shape that is taken back costs nothing later. Buffers
// can be shared between blobs of equal count (ShareData, ShareDiff); a reshape
// that outgrows a shared buffer gives this blob a buffer of its own again.
//
// Arithmetic (Update, the reductions, the scaling) runs where the buffer's
// newest copy is, whatever the thread's mode; CopyFrom follows the mode;
// BlobProto conversion runs on the host.
//
// Instantiated for float and double, and for int and unsigned (masks and
// index maps), whose arithmetic stops with "Not Implemented Yet" and which
// have no ToProto.
template <typename Dtype>
class Blob {
 public:
  Blob() : data_(), diff_(), count_(0), capacity_(0) {}
  explicit Blob(const vector<int>& shape);
  Blob(const int num, const int channels, const int height, const int width);

  // At most kMaxBlobAxes dims, each >= 0, with a product of at most INT_MAX.
  // Within the capacity the buffers and their values are kept.
  void Reshape(const vector<int>& shape);
  void Reshape(const int num, const int channels, const int height,
               const int width);
  // A stored dim outside [0, INT_MAX] is refused, never narrowed.
  void Reshape(const BlobShape& shape);
  void ReshapeLike(const Blob& other) { Reshape(other.shape()); }

  // The dims followed by the count, as "2 3 4 (24)".
  string shape_string() const;

  const vector<int>& shape() const { return shape_; }
  // The dim of axis `index`; negative indices count from the end.
  int shape(int index) const { return shape_[CanonicalAxisIndex(index)]; }
  int num_axes() const { return static_cast<int>(shape_.size()); }
  int count() const { return count_; }

  // The product of the dims of axes [start_axis, end_axis); 1 when empty.
  int count(int start_axis, int end_axis) const {
    CHECK_LE(start_axis, end_axis);
    CHECK_GE(start_axis, 0);
    CHECK_GE(end_axis, 0);
    CHECK_LE(start_axis, num_axes());
    CHECK_LE(end_axis, num_axes());
    int count = 1;
    for (int i = start_axis; i < end_axis; ++i) {
      count *= shape(i);
    }
    return count;
  }
  int count(int start_axis) const { return count(start_axis, num_axes()); }

  // Maps an axis in [-num_axes, num_axes) to [0, num_axes).
  int CanonicalAxisIndex(int axis_index) const {
    CHECK_GE(axis_index, -num_axes())
        << "axis " << axis_index << " out of range for " << num_axes()
        << "-D Blob with shape " << shape_string();
    CHECK_LT(axis_index, num_axes())
        << "axis " << axis_index << " out of range for " << num_axes()
        << "-D Blob with shape " << shape_string();
    if (axis_index < 0) {
      return axis_index + num_axes();
    }
    return axis_index;
  }

  // The four-axis view (num, channels, height, width) of a blob of at most 4
  // axes; a missing axis reads 1, and negative indices count from the last
  // axis.
  int num() const { return LegacyShape(0); }
  int channels() const { return LegacyShape(1); }
  int height() const { return LegacyShape(2); }
  int width() const { return LegacyShape(3); }
  int LegacyShape(int index) const {
    CHECK_LE(num_axes(), 4)
        << "Cannot use legacy accessors on Blobs with > 4 axes.";
    CHECK_LT(index, 4);
    CHECK_GE(index, -4);
    if (index >= num_axes() || index < -num_axes()) {
      return 1;
    }
    return shape(index);
  }

  // An index may equal its dim: offset(n, 0, 0, 0) is where item n starts,
  // offset(0, 1, 0, 0) the stride of one channel.
  int offset(const int n, const int c = 0, const int h = 0,
             const int w = 0) const {
    CHECK_GE(n, 0);
    CHECK_LE(n, num());
    CHECK_LE(c, channels());
    CHECK_LE(h, height());
    CHECK_LE(w, width());
    return ((n * channels() + c) * height() + h) * width() + w;
  }

  // Missing trailing indices count as 0; each given index must be below its
  // dim.
  int offset(const vector<int>& indices) const {
    CHECK_LE(indices.size(), num_axes());
    int offset = 0;
    for (int i = 0; i < num_axes(); ++i) {
      offset *= shape(i);
      if (static_cast<int>(indices.size()) > i) {
        CHECK_GE(indices[i], 0);
        CHECK_LT(indices[i], shape(i));
        offset += indices[i];
      }
    }
    return offset;
  }

  // Copies source's data (or diff) into this blob's, on the side the thread's
  // mode names; with `reshape` a blob of another shape takes source's first.
  void CopyFrom(const Blob<Dtype>& source, bool copy_diff = false,
                bool reshape = false);

  // Unlike offset, an index must lie below its dim: these read an element.
  Dtype data_at(const int n, const int c, const int h, const int w) const {
    CheckElementIndex(n, c, h, w);
    return cpu_data()[offset(n, c, h, w)];
  }
  Dtype diff_at(const int n, const int c, const int h, const int w) const {
    CheckElementIndex(n, c, h, w);
    return cpu_diff()[offset(n, c, h, w)];
  }
  Dtype data_at(const vector<int>& index) const {
    return cpu_data()[offset(index)];
  }
  Dtype diff_at(const vector<int>& index) const {
    return cpu_diff()[offset(index)];
  }

  const shared_ptr<SyncedMemory>& data() const {
    CHECK(data_) << NoMemoryMessage("data");
    return data_;
  }
  const shared_ptr<SyncedMemory>& diff() const {
    CHECK(diff_) << NoMemoryMessage("diff");
    return diff_;
  }

  const Dtype* cpu_data() const;
  // `data` is the caller's and is never freed by the blob. It holds count()
  // values, and the buffer takes that size: copies to and from the device
  // move no more, whatever larger shape the blob had room for.
  void set_cpu_data(Dtype* data);
  const int* gpu_shape() const;
  const Dtype* gpu_data() const;
  const Dtype* cpu_diff() const;
  const Dtype* gpu_diff() const;
  Dtype* mutable_cpu_data();
  Dtype* mutable_gpu_data();
  Dtype* mutable_cpu_diff();
  Dtype* mutable_gpu_diff();

  // data -= diff.
  void Update();
  // Every size and count of the message is checked before the blob changes
  // or allocates anything: a few bytes can state a shape of billions.
  void FromProto(const BlobProto& proto, bool reshape = true);
  // The checks of FromProto with the same arguments, and nothing else; a
  // FromProto that follows them cannot refuse the message.
  void CheckProto(const BlobProto& proto, bool reshape = true);
  void ToProto(BlobProto* proto, bool write_diff = false) const;

  Dtype asum_data() const;
  Dtype asum_diff() const;
  Dtype sumsq_data() const;
  Dtype sumsq_diff() const;

  void scale_data(Dtype scale_factor);
  void scale_diff(Dtype scale_factor);

  // Makes other's buffer this blob's; the counts must match, the shapes need
  // not.
  void ShareData(const Blob& other);
  void ShareDiff(const Blob& other);

  // Whether the shape equals the message's: its legacy four fields when any
  // is set (matched from the last axis), else its shape dims.
  bool ShapeEquals(const BlobProto& other);

 protected:
  shared_ptr<SyncedMemory> data_;
  shared_ptr<SyncedMemory> diff_;
  shared_ptr<SyncedMemory> shape_data_;
  vector<int> shape_;
  int count_;
  int capacity_;

 private:
  // What a blob without buffers says when asked for its `what` ("data" or
  // "diff"): it has never held an element.
  string NoMemoryMessage(const char* what) const;
  // The stored shape when `reshape` is set (else none), after every check of
  // FromProto.
  vector<int> CheckedProtoShape(const BlobProto& proto, bool reshape);

  void CheckElementIndex(const int n, const int c, const int h,
                         const int w) const {
    // offset leaves c, h and w without a lower bound; a negative one here
    // would read before the buffer.
    CHECK_GE(n, 0);
    CHECK_GE(c, 0);
    CHECK_GE(h, 0);
    CHECK_GE(w, 0);
    CHECK_LT(n, num());
    CHECK_LT(c, channels());
    CHECK_LT(h, height());
    CHECK_LT(w, width());
  }

  DISABLE_COPY_AND_ASSIGN(Blob);
};

}  // namespace kessra

#endif  // KESSRA_BLOB_HPP_
