/*
 * Checks Blob through its public calls: shape and index arithmetic, storage growth, sharing,
 * arithmetic, copying and the protobuf form. Most cases run for float and double, with separate
 * ones for integer blobs and stored messages. A recurring subject is the head state, which tells
 * whether the host or the device holds the newest values. Reading through a host pointer can move
 * that state, so the tests look at the head before they compare values. Refusals are checked
 * either by letting a child process die or, where the blob must be inspected afterwards, by making
 * checks throw.
 */
#include "kessra/blob.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/syncedmem.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// The sizes must match exactly. A failed ASSERT returns from this helper alone, so the calling
// test carries on with an unfilled blob. Writing through mutable_cpu_data makes the host copy the
// newest one.
template <typename Dtype>
void Fill(Blob<Dtype>* blob, const std::vector<Dtype>& values) {
  ASSERT_EQ(static_cast<int>(values.size()), blob->count());
  Dtype* data = blob->mutable_cpu_data();
  for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
}

// Copies count() elements, not the capacity: a blob shrunk from 30 to 15 elements yields 15. If
// the newest values are on the device, the host pointer brings them over first, which changes the
// head.
template <typename Dtype>
std::vector<Dtype> Data(const Blob<Dtype>& blob) {
  return std::vector<Dtype>(blob.cpu_data(), blob.cpu_data() + blob.count());
}

// Works like Data on the gradient side, and likewise needs a blob that has storage, since cpu_diff
// refuses one that never held an element.
template <typename Dtype>
std::vector<Dtype> Diff(const Blob<Dtype>& blob) {
  return std::vector<Dtype>(blob.cpu_diff(), blob.cpu_diff() + blob.count());
}

// Writes `values` into the device copy, which becomes the newest.
template <typename Dtype>
void WriteDevice(Dtype* device, const std::vector<Dtype>& values) {
  // The size is in bytes. The pointer has to come from a mutable_gpu call, because the copy itself
  // tells the blob nothing about which side is now the newest.
  CUDA_CHECK(cudaMemcpy(device, values.data(), values.size() * sizeof(Dtype),
                        cudaMemcpyHostToDevice));
}

template <typename Dtype>
class BlobTest : public ::testing::Test {
 protected:
  // The mode outlives a test, so a case that chose GPU would otherwise pass it on to the next one.
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
};

// Arithmetic results in these cases, such as 0.5 and -3, are exact in both types, which is why
// they are compared without a tolerance.
typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(BlobTest, Dtypes);

// ---- Shape
// ------------------------------------------------------------------------

struct ShapeCase {
  std::vector<int> shape;
  int count;
  // Null skips the comparison of the string, as for the shape with 32 axes.
  const char* shape_string;
};

TYPED_TEST(BlobTest, ReshapeSetsShapeAndCount) {
  // No axes give the empty product 1, while a zero dim anywhere gives 0. The largest case, 65536 *
  // 32767 = 2147418112, still fits below INT_MAX, and 32 axes is the most a blob takes.
  const std::vector<ShapeCase> cases{
      {{}, 1, "(1)"},
      {{0, 5}, 0, "0 5 (0)"},
      {{2, 3, 4}, 24, "2 3 4 (24)"},
      {{5, 0, 7}, 0, "5 0 7 (0)"},
      {{65536, 32767}, 2147418112, "65536 32767 (2147418112)"},
      {std::vector<int>(32, 1), 1, nullptr},
  };
  for (const ShapeCase& c : cases) {
    Blob<TypeParam> blob(c.shape);
    EXPECT_EQ(blob.shape(), c.shape);
    EXPECT_EQ(blob.num_axes(), static_cast<int>(c.shape.size()));
    EXPECT_EQ(blob.count(), c.count);
    if (c.shape_string) {
      EXPECT_EQ(blob.shape_string(), c.shape_string);
    }
  }
  // A blob that was never shaped has no axes either, but its count is 0, where an explicit empty
  // shape counts 1.
  Blob<TypeParam> never_shaped;
  EXPECT_EQ(never_shaped.count(), 0);
  EXPECT_EQ(never_shaped.num_axes(), 0);
  EXPECT_EQ(never_shaped.shape_string(), "(0)");
}

TYPED_TEST(BlobTest, ReshapeRefusesBadShapes) {
  Blob<TypeParam> blob;
  // The death check runs the statement in a child process, so the blob here stays usable for the
  // next one. The pattern is a regular expression, hence the escaped parentheses and brackets.
  EXPECT_DEATH(
      blob.Reshape(std::vector<int>(33, 1)),
      "Check failed: shape.size\\(\\) <= kMaxBlobAxes \\(33 vs. 32\\)");
  EXPECT_DEATH(blob.Reshape(std::vector<int>{2, -1}),
               "Check failed: shape\\[i\\] >= 0 \\(-1 vs. 0\\)");
  // The leading zero already makes the count 0, yet the dims after it are still checked.
  EXPECT_DEATH(blob.Reshape(std::vector<int>{0, -1}),
               "Check failed: shape\\[i\\] >= 0 \\(-1 vs. 0\\)");
  // The limit is found by division, so the product never has to overflow to be noticed: 2147483647
  // / 65536 is 32767, and 32768 exceeds it.
  EXPECT_DEATH(blob.Reshape(std::vector<int>{65536, 32768}),
               "Check failed: shape\\[i\\] <= 2147483647 / count_ "
               "\\(32768 vs. 32767\\) blob size exceeds INT_MAX");
}

// A refused shape leaves the blob as it was, so a caller that survives the
// check (the MATLAB gateway) still holds a consistent blob.
TYPED_TEST(BlobTest, RefusedReshapeLeavesTheBlobAlone) {
  Blob<TypeParam> blob(std::vector<int>{2, 3});
  // While this object lives, a failed check throws CheckError instead of ending the process, so
  // the same blob can be examined after the refusal.
  ScopedThrowingChecks throwing;
  // The three shapes fail at different moments: after a good first dim of 4, after a good first
  // dim of 65536, and on the number of axes. A Reshape that stored dims as it went would leave a
  // trace in one of the first two.
  for (const std::vector<int>& bad :
       {std::vector<int>{4, -1}, std::vector<int>{65536, 32768},
        std::vector<int>(33, 1)}) {
    EXPECT_THROW(blob.Reshape(bad), CheckError);
    EXPECT_EQ(blob.shape(), (std::vector<int>{2, 3}));
    EXPECT_EQ(blob.count(), 6);
    EXPECT_EQ(blob.gpu_shape() != nullptr, true);
  }
}

// A stored dim is 64 bits wide. One outside [0, INT_MAX] is refused rather
// than cut to its low 32 bits, which would turn 2^32 + 5 into 5.
TYPED_TEST(BlobTest, StoredDimsAboveIntMaxAreRefused) {
  BlobShape fits;
  fits.add_dim(3);
  // INT_MAX / 3 is 715827882, and three times that is 2147483646, one below the limit. No value is
  // read from this blob, so memory of that size is never needed.
  fits.add_dim(INT_MAX / 3);
  Blob<TypeParam> blob;
  blob.Reshape(fits);
  EXPECT_EQ(blob.shape(), (std::vector<int>{3, INT_MAX / 3}));

  // The first value is 4294967301; the others are 2147483648, which as a 32-bit int would turn
  // negative. The message has to show the full 64-bit number, proving that it was compared before
  // any narrowing.
  for (int64_t dim :
       {(int64_t{1} << 32) + 5, int64_t{1} << 31, int64_t{INT_MAX} + 1}) {
    BlobShape shape;
    shape.add_dim(dim);
    EXPECT_DEATH(blob.Reshape(shape),
                 "Check failed: dim <= 2147483647 \\(" + std::to_string(dim) +
                     " vs. 2147483647\\) blob size exceeds INT_MAX");
    // The same dims arrive here inside a stored message, so loading one cannot get around the
    // range check.
    BlobProto proto;
    *proto.mutable_shape() = shape;
    EXPECT_DEATH(blob.FromProto(proto), "blob size exceeds INT_MAX");
  }
  BlobShape negative;
  // This is -4294967291, whose low 32 bits are also 5. Being below INT_MIN, it is caught by the
  // check on the 64-bit dim and not by the later one on the vector.
  negative.add_dim(-(int64_t{1} << 32) + 5);
  EXPECT_DEATH(blob.Reshape(negative), "Check failed: dim >= 0");
  // A negative dim within 32 bits meets the same check as a vector dim.
  for (int64_t dim : {int64_t{-1}, int64_t{INT_MIN}}) {
    BlobShape shape;
    shape.add_dim(2);
    shape.add_dim(dim);
    EXPECT_DEATH(blob.Reshape(shape), "Check failed: shape\\[i\\] >= 0 \\(" +
                                          std::to_string(dim) + " vs\\. 0\\)");
  }

  BlobShape too_many;
  for (int i = 0; i < 33; ++i) too_many.add_dim(1);
  EXPECT_DEATH(blob.Reshape(too_many),
               "Check failed: shape.dim_size\\(\\) <= kMaxBlobAxes");
}

TYPED_TEST(BlobTest, AxisArithmetic) {
  Blob<TypeParam> blob(std::vector<int>{2, 3, 4});
  // Counts multiply the axes from start up to but not including end: count(1) is 3 * 4 = 12,
  // count(0, 2) is 2 * 3 = 6, and an empty range such as count(3) gives 1. Negative axes count
  // from the back, so -1 is axis 2.
  EXPECT_EQ(blob.count(1), 12);
  EXPECT_EQ(blob.count(3), 1);
  EXPECT_EQ(blob.count(0, 2), 6);
  EXPECT_EQ(blob.count(1, 1), 1);
  EXPECT_EQ(blob.CanonicalAxisIndex(-1), 2);
  EXPECT_EQ(blob.CanonicalAxisIndex(-3), 0);
  EXPECT_EQ(blob.shape(-1), 4);
  EXPECT_EQ(blob.shape(1), 3);

  // The order of the checks decides which message appears. count(4) stands for the range 4 to 3,
  // so it fails on start against end; count(4, 4) passes that and fails on start against the
  // number of axes.
  EXPECT_DEATH(blob.count(2, 1), "Check failed: start_axis <= end_axis");
  EXPECT_DEATH(blob.count(-1, 1), "Check failed: start_axis >= 0");
  EXPECT_DEATH(blob.count(1, 4), "Check failed: end_axis <= num_axes\\(\\)");
  EXPECT_DEATH(blob.count(4, 4), "Check failed: start_axis <= num_axes\\(\\)");
  EXPECT_DEATH(blob.count(4), "Check failed: start_axis <= end_axis");
  EXPECT_DEATH(blob.CanonicalAxisIndex(3),
               "Check failed: axis_index < num_axes\\(\\) \\(3 vs. 3\\) axis 3 "
               "out of range for 3-D Blob with shape 2 3 4 \\(24\\)");
  EXPECT_DEATH(blob.shape(-4),
               "Check failed: axis_index >= -num_axes\\(\\) \\(-4 vs. -3\\) "
               "axis -4 out of range for 3-D Blob with shape 2 3 4 \\(24\\)");
}

TYPED_TEST(BlobTest, LegacyAccessors) {
  // Axes that a blob lacks read as 1 instead of failing. Negative indices count from the last axis
  // the blob really has, so -1 is 7 and -2 is 5, while -3 and -4 fall on missing axes. The
  // accepted range is -4 to 3.
  Blob<TypeParam> matrix(std::vector<int>{5, 7});
  EXPECT_EQ(matrix.num(), 5);
  EXPECT_EQ(matrix.channels(), 7);
  EXPECT_EQ(matrix.height(), 1);
  EXPECT_EQ(matrix.width(), 1);
  EXPECT_EQ(matrix.LegacyShape(-1), 7);
  EXPECT_EQ(matrix.LegacyShape(-2), 5);
  EXPECT_EQ(matrix.LegacyShape(-3), 1);
  EXPECT_EQ(matrix.LegacyShape(-4), 1);
  EXPECT_DEATH(matrix.LegacyShape(4), "Check failed: index < 4");
  EXPECT_DEATH(matrix.LegacyShape(-5), "Check failed: index >= -4");

  // With five axes there is no four-axis reading, so each legacy accessor, offset included,
  // refuses even if the axis it wants exists.
  Blob<TypeParam> five(std::vector<int>{1, 2, 3, 4, 5});
  const std::string refused =
      "Check failed: num_axes\\(\\) <= 4 \\(5 vs. 4\\) Cannot use legacy "
      "accessors on Blobs with > 4 axes.";
  EXPECT_DEATH(five.num(), refused);
  EXPECT_DEATH(five.channels(), refused);
  EXPECT_DEATH(five.height(), refused);
  EXPECT_DEATH(five.width(), refused);
  EXPECT_DEATH(five.offset(0), refused);
}

TYPED_TEST(BlobTest, Offsets) {
  Blob<TypeParam> blob(2, 3, 4, 5);
  // Elements are laid out with the last axis varying fastest: ((1 * 3 + 2) * 4 + 3) * 5 + 4 = 119,
  // the last of the 120 elements.
  EXPECT_EQ(blob.offset(1, 2, 3, 4), ((1 * 3 + 2) * 4 + 3) * 5 + 4);
  // An index may equal its dim: the start of item n, the stride of a channel.
  EXPECT_EQ(blob.offset(2, 0, 0, 0), blob.count());
  // One channel holds 4 * 5 = 20 elements, so channel 1 starts at 20 and channel -1 lies 20 before
  // the item.
  EXPECT_EQ(blob.offset(0, 1, 0, 0), 20);
  EXPECT_EQ(blob.offset(0, -1, 0, 0), -20);
  EXPECT_DEATH(blob.offset(3, 0, 0, 0), "Check failed: n <= num\\(\\)");
  EXPECT_DEATH(blob.offset(-1, 0, 0, 0), "Check failed: n >= 0");
  EXPECT_DEATH(blob.offset(0, 4, 0, 0), "Check failed: c <= channels\\(\\)");
  EXPECT_DEATH(blob.offset(0, 0, 5, 0), "Check failed: h <= height\\(\\)");
  EXPECT_DEATH(blob.offset(0, 0, 0, 6), "Check failed: w <= width\\(\\)");

  Blob<TypeParam> three(std::vector<int>{2, 3, 4});
  // The vector form may name fewer axes than the blob has; the rest count as 0. {1} gives 1 * 3 *
  // 4 = 12 and {1, 2, 3} gives (1 * 3 + 2) * 4 + 3 = 23. Unlike the four-index form, it refuses an
  // index equal to its dim.
  EXPECT_EQ(three.offset(std::vector<int>{1}), 12);
  EXPECT_EQ(three.offset(std::vector<int>{1, 2, 3}), 23);
  EXPECT_EQ(three.offset(std::vector<int>{}), 0);
  EXPECT_DEATH(three.offset(std::vector<int>{0, 3}),
               "Check failed: indices\\[i\\] < shape\\(i\\) \\(3 vs. 3\\)");
  EXPECT_DEATH(three.offset(std::vector<int>{0, -1}),
               "Check failed: indices\\[i\\] >= 0");
  EXPECT_DEATH(three.offset(std::vector<int>{0, 0, 0, 0}),
               "Check failed: indices.size\\(\\) <= num_axes\\(\\)");
}

// data_at and diff_at read an element, so unlike offset they refuse an index
// equal to its dim: that position lies past the elements.
TYPED_TEST(BlobTest, ElementAccessorsStayInsideTheBlob) {
  typedef TypeParam Dtype;
  Blob<Dtype> blob(2, 3, 1, 2);
  std::vector<Dtype> values(12);
  // Each data value is its own position and each diff value the negated position, so the value
  // read back shows which element was reached. For (1, 2, 0, 1) that is (1 * 3 + 2) * 2 + 1 = 11.
  for (int i = 0; i < 12; ++i) values[i] = Dtype(i);
  Fill(&blob, values);
  for (int i = 0; i < 12; ++i) blob.mutable_cpu_diff()[i] = Dtype(-i);
  EXPECT_EQ(blob.data_at(1, 2, 0, 1), Dtype(11));
  EXPECT_EQ(blob.diff_at(1, 0, 0, 1), Dtype(-7));
  EXPECT_EQ(blob.data_at(std::vector<int>{1, 1}), Dtype(8));
  EXPECT_EQ(blob.diff_at(std::vector<int>{0, 2, 0, 1}), Dtype(-5));

  struct Refused {
    int n, c, h, w;
    const char* message;
  };
  // Each row breaks one index and keeps the others in range, so the message can come from one
  // check alone. Without its check, {1, 0, -1, 0} would compute (3 - 1) * 2 = 4 and quietly return
  // an element of item 0.
  const std::vector<Refused> refused{
      {2, 0, 0, 0, "Check failed: n < num\\(\\) \\(2 vs. 2\\)"},
      {0, 3, 0, 0, "Check failed: c < channels\\(\\) \\(3 vs. 3\\)"},
      {0, 0, 1, 0, "Check failed: h < height\\(\\) \\(1 vs. 1\\)"},
      {0, 0, 0, 2, "Check failed: w < width\\(\\) \\(2 vs. 2\\)"},
      // offset gives c, h and w no lower bound: these would read before the
      // buffer, or an element of another item.
      {-1, 0, 0, 0, "Check failed: n >= 0 \\(-1 vs. 0\\)"},
      {0, -1, 0, 0, "Check failed: c >= 0 \\(-1 vs. 0\\)"},
      {1, 0, -1, 0, "Check failed: h >= 0 \\(-1 vs. 0\\)"},
      {0, 0, 0, -1, "Check failed: w >= 0 \\(-1 vs. 0\\)"},
  };
  for (const Refused& r : refused) {
    EXPECT_DEATH(blob.data_at(r.n, r.c, r.h, r.w), r.message);
    EXPECT_DEATH(blob.diff_at(r.n, r.c, r.h, r.w), r.message);
  }
}

TYPED_TEST(BlobTest, ShapeEqualsProto) {
  auto legacy = [](int n, int c, int h, int w) {
    BlobProto proto;
    proto.set_num(n);
    proto.set_channels(c);
    proto.set_height(h);
    proto.set_width(w);
    return proto;
  };
  // With an empty list no dim is added and the shape field is never created, so dims({}) is a
  // wholly empty message. It matches a blob without axes.
  auto dims = [](std::vector<int64_t> d) {
    BlobProto proto;
    for (int64_t v : d) proto.mutable_shape()->add_dim(v);
    return proto;
  };
  BlobProto only_hw;
  only_hw.set_height(1);
  only_hw.set_width(10);
  BlobProto zero_num = legacy(0, 1, 1, 10);
  // Legacy messages are compared as if the blob had leading axes of 1, which is why {10} matches 1
  // 1 1 10. Stored dims get no such padding: 2 3 1 does not match {2, 3}. A blob with five axes
  // matches no legacy message, and 2^32 + 5 must not pass for 5.
  const std::vector<std::pair<std::vector<int>, std::pair<BlobProto, bool>>>
      cases{
          {{1, 10}, {only_hw, false}},  // num and channels read 0
          {{1, 10}, {legacy(1, 1, 1, 10), true}},
          {{10}, {legacy(1, 1, 1, 10), true}},  // matched from the last axis
          {{3, 10}, {legacy(1, 1, 3, 10), true}},
          {{3, 10}, {legacy(1, 3, 10, 1), false}},
          {{1, 1, 1, 1, 10}, {legacy(1, 1, 1, 10), false}},
          {{0, 10}, {zero_num, false}},
          {{2, 3}, {dims({2, 3}), true}},
          {{2, 3}, {dims({2, 3, 1}), false}},
          {{2, 3}, {dims({3, 2}), false}},
          {{}, {dims({}), true}},
          {{5}, {dims({(int64_t{1} << 32) + 5}), false}},
      };
  for (const auto& c : cases) {
    Blob<TypeParam> blob(c.first);
    EXPECT_EQ(blob.ShapeEquals(c.second.first), c.second.second)
        << blob.shape_string() << " vs " << c.second.first.ShortDebugString();
  }
}

// ---- Storage
// ---------------------------------------------------------------------

TYPED_TEST(BlobTest, StorageOnlyGrows) {
  typedef TypeParam Dtype;
  Blob<Dtype> blob(std::vector<int>{10, 3});
  std::vector<Dtype> values(30);
  for (int i = 0; i < 30; ++i) values[i] = Dtype(i + 1);
  Fill(&blob, values);
  const Dtype* data = blob.cpu_data();
  // Holding these pointers keeps the old buffers alive, so a new buffer cannot turn up at the same
  // address and make the inequality checks below misleading.
  const shared_ptr<SyncedMemory> data_buffer = blob.data();
  const shared_ptr<SyncedMemory> diff_buffer = blob.diff();

  blob.Reshape(std::vector<int>{5, 3});
  EXPECT_EQ(blob.data(), data_buffer);
  EXPECT_EQ(blob.diff(), diff_buffer);
  EXPECT_EQ(blob.cpu_data(), data);
  EXPECT_EQ(Data(blob),
            std::vector<Dtype>(values.begin(), values.begin() + 15));

  // The 15 values beyond the smaller shape were never cleared, so growing back within the capacity
  // brings all 30 into view again.
  blob.Reshape(std::vector<int>{10, 3});
  EXPECT_EQ(blob.data(), data_buffer);
  EXPECT_EQ(Data(blob), values);

  // One element more than the capacity of 30 replaces both buffers. Old values are not carried
  // over: the new memory starts uninitialized and reads as zeros.
  blob.Reshape(std::vector<int>{31});
  EXPECT_NE(blob.data(), data_buffer);
  EXPECT_NE(blob.diff(), diff_buffer);
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HEAD_UNINITIALIZED);
  EXPECT_EQ(blob.data()->size(), 31 * sizeof(Dtype));
  EXPECT_EQ(Data(blob), std::vector<Dtype>(31, Dtype(0)));
}

// A huge shape tried and taken back before anything was read leaves no huge
// capacity behind for the next read to allocate. Storage that was touched, or
// that another blob shares, keeps its size.
TYPED_TEST(BlobTest, UntouchedStorageFollowsTheShapeDown) {
  typedef TypeParam Dtype;
  Blob<Dtype> blob(std::vector<int>{2, 3});
  // Reshape alone reserves no memory for the values; that waits for the first access. Reading
  // anything between these two lines would ask for INT_MAX elements.
  blob.Reshape(std::vector<int>{INT_MAX});
  blob.Reshape(std::vector<int>{2, 3});
  EXPECT_EQ(blob.data()->size(), 6 * sizeof(Dtype));
  EXPECT_EQ(blob.diff()->size(), 6 * sizeof(Dtype));
  EXPECT_EQ(Data(blob), std::vector<Dtype>(6, Dtype(0)));
  EXPECT_EQ(Diff(blob), std::vector<Dtype>(6, Dtype(0)));
  Blob<Dtype> emptied(std::vector<int>{5});
  emptied.Reshape(std::vector<int>{INT_MAX});
  // The blob held elements before, so it keeps buffer objects, now of size 0, and data() still
  // works. A blob that started out empty would refuse the call.
  emptied.Reshape(std::vector<int>{0, 4});
  EXPECT_EQ(emptied.data()->size(), 0u);
  EXPECT_EQ(emptied.diff()->size(), 0u);

  Blob<Dtype> touched(std::vector<int>{10});
  // This access is what fixes the capacity: the later shrink to 2 elements leaves the buffer at
  // 10.
  touched.mutable_cpu_data();
  touched.Reshape(std::vector<int>{2});
  EXPECT_EQ(touched.data()->size(), 10 * sizeof(Dtype));

  Blob<Dtype> owner(std::vector<int>{10});
  Blob<Dtype> sharer(std::vector<int>{10});
  sharer.ShareData(owner);
  // The other blob still counts 10 elements in this buffer, so shrinking it here would leave that
  // blob reaching past its end.
  owner.Reshape(std::vector<int>{2});
  EXPECT_EQ(owner.data(), sharer.data());
  EXPECT_EQ(owner.data()->size(), 10 * sizeof(Dtype));
}

TYPED_TEST(BlobTest, GpuShapeHoldsTheDims) {
  Blob<TypeParam> blob(std::vector<int>{2, 3, 4});
  std::vector<int> dims(3);
  CUDA_CHECK(cudaMemcpy(dims.data(), blob.gpu_shape(), 3 * sizeof(int),
                        cudaMemcpyDeviceToHost));
  EXPECT_EQ(dims, blob.shape());
  // Fewer axes than before: the second copy fills two entries of dims and leaves the old third one
  // in place, so the comparison stops after two.
  blob.Reshape(std::vector<int>{7, 6});
  CUDA_CHECK(cudaMemcpy(dims.data(), blob.gpu_shape(), 2 * sizeof(int),
                        cudaMemcpyDeviceToHost));
  EXPECT_EQ(std::vector<int>(dims.begin(), dims.begin() + 2), blob.shape());
}

// The message says which blob is empty by its shape: an empty batch (or an
// item of no values) that reaches a pointer is told apart from a fault.
TYPED_TEST(BlobTest, BlobWithoutBuffersRefusesPointers) {
  Blob<TypeParam> empty(std::vector<int>{0, 5});
  // These messages are written as they appear, and test::Literal makes them usable as patterns,
  // where the other tests escape parentheses by hand.
  const std::string no_data =
      "Check failed: data_ Blob of shape 0 5 (0) has never held an element, "
      "so it has no data memory.";
  const std::string no_diff =
      "Check failed: diff_ Blob of shape 0 5 (0) has never held an element, "
      "so it has no diff memory.";
  EXPECT_DEATH(empty.cpu_data(), test::Literal(no_data));
  EXPECT_DEATH(empty.mutable_cpu_data(), test::Literal(no_data));
  EXPECT_DEATH(empty.gpu_data(), test::Literal(no_data));
  EXPECT_DEATH(empty.mutable_gpu_data(), test::Literal(no_data));
  EXPECT_DEATH(empty.data(), test::Literal(no_data));
  EXPECT_DEATH(empty.cpu_diff(), test::Literal(no_diff));
  EXPECT_DEATH(empty.mutable_cpu_diff(), test::Literal(no_diff));
  EXPECT_DEATH(empty.gpu_diff(), test::Literal(no_diff));
  EXPECT_DEATH(empty.mutable_gpu_diff(), test::Literal(no_diff));
  EXPECT_DEATH(empty.diff(), test::Literal(no_diff));
  TypeParam value = 0;
  // The argument is checked before the buffer. The trailing space tells the two messages apart:
  // "data " names the null argument, "data_ " the missing storage.
  EXPECT_DEATH(empty.set_cpu_data(nullptr), "Check failed: data ");
  EXPECT_DEATH(empty.set_cpu_data(&value), "Check failed: data_ ");
  // The device copy of the shape comes into being with the first Reshape, whatever the count, so a
  // default-constructed blob has none to hand out.
  Blob<TypeParam> never_shaped;
  EXPECT_DEATH(never_shaped.gpu_shape(), "Check failed: shape_data_ ");
}

TYPED_TEST(BlobTest, SetCpuDataAdoptsTheArray) {
  typedef TypeParam Dtype;
  Blob<Dtype> blob(std::vector<int>{3});
  std::vector<Dtype> outside{4, 5, 6};
  // The blob works in the caller's array without copying it and does not own it: the vector frees
  // that memory itself and must stay alive as long as the blob uses it. The host copy is now the
  // newest, so the gpu_data call below has to transfer it.
  blob.set_cpu_data(outside.data());
  EXPECT_EQ(blob.cpu_data(), outside.data());
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HEAD_AT_CPU);
  std::vector<Dtype> device(3);
  CUDA_CHECK(cudaMemcpy(device.data(), blob.gpu_data(), 3 * sizeof(Dtype),
                        cudaMemcpyDeviceToHost));
  EXPECT_EQ(device, outside);
}

// ---- Sharing
// -----------------------------------------------------------------------

TYPED_TEST(BlobTest, SharingNeedsEqualCounts) {
  typedef TypeParam Dtype;
  Blob<Dtype> a(std::vector<int>{2, 6});
  Blob<Dtype> b(std::vector<int>{3, 4});
  // Both count 12 elements, which is all that sharing asks for. Each blob keeps its own shape, and
  // a write through either one is seen through the other.
  a.ShareData(b);
  a.ShareDiff(b);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.diff(), b.diff());
  EXPECT_EQ(a.shape(), (std::vector<int>{2, 6}));
  a.mutable_cpu_data()[5] = Dtype(9);
  EXPECT_EQ(b.cpu_data()[5], Dtype(9));
  b.mutable_cpu_diff()[0] = Dtype(3);
  EXPECT_EQ(a.cpu_diff()[0], Dtype(3));

  Blob<Dtype> c(std::vector<int>{2, 5});
  EXPECT_DEATH(c.ShareData(a),
               "Check failed: count_ == other.count\\(\\) "
               "\\(10 vs. 12\\)");
  EXPECT_DEATH(c.ShareDiff(a), "Check failed: count_ == other.count\\(\\)");
  // The counts agree at 0, so these calls get past the first check and fail because there is no
  // buffer to share.
  Blob<Dtype> empty(std::vector<int>{0});
  Blob<Dtype> other_empty(std::vector<int>{0});
  EXPECT_DEATH(empty.ShareData(other_empty), "Check failed: data_ ");
  EXPECT_DEATH(empty.ShareDiff(other_empty), "Check failed: diff_ ");
}

// A blob that took a smaller blob's buffer and then reshapes within its own
// old capacity must not reach past that buffer: it gets a buffer of its own
// again, and the smaller blob's memory is left alone. A shared buffer that
// is large enough stays shared.
TYPED_TEST(BlobTest, ReshapePastASharedBufferLeavesIt) {
  typedef TypeParam Dtype;
  Blob<Dtype> big(std::vector<int>{10});
  Blob<Dtype> small(std::vector<int>{2});
  Fill(&small, std::vector<Dtype>{1, 2});
  // Sharing needs equal counts, so the larger blob first shrinks to 2. That sets up the case under
  // test: a blob that once held 10 elements now sits on a buffer with room for 2.
  big.Reshape(std::vector<int>{2});
  big.ShareData(small);
  big.ShareDiff(small);
  big.Reshape(std::vector<int>{10});
  EXPECT_NE(big.data(), small.data());
  EXPECT_NE(big.diff(), small.diff());
  EXPECT_GE(big.data()->size(), 10 * sizeof(Dtype));
  EXPECT_GE(big.diff()->size(), 10 * sizeof(Dtype));
  // Ten values go in here. Were the buffer still the shared one, they would overwrite the 1 and 2
  // checked below and run past its end.
  Fill(&big, std::vector<Dtype>(10, Dtype(7)));
  for (int i = 0; i < 10; ++i) big.mutable_cpu_diff()[i] = Dtype(7);
  EXPECT_EQ(Data(small), (std::vector<Dtype>{1, 2}));

  // Room enough: the buffer stays shared. Both blobs have touched their
  // storage, so that it keeps its size when they shrink.
  Blob<Dtype> roomy(std::vector<int>{10});
  Blob<Dtype> sharer(std::vector<int>{10});
  roomy.mutable_cpu_data();
  sharer.mutable_cpu_data();
  roomy.Reshape(std::vector<int>{2});
  sharer.Reshape(std::vector<int>{2});
  sharer.ShareData(roomy);
  // The lender counts 2 elements at this point, but its buffer has room for 10. The size of the
  // buffer decides, not the count of the blob it came from.
  sharer.Reshape(std::vector<int>{10});
  EXPECT_EQ(sharer.data(), roomy.data());
}

// ---- Arithmetic where the newest copy is
// ---------------------------------------------

struct Placement {
  // Printed with a failed expectation, to tell which row it came from.
  const char* name;
  // Varied against the placement of the data to show that the mode has no say in where Update
  // runs.
  Kessra::Brew mode;
  bool data_on_device;
  bool diff_on_device;
  // Where the newest data must be once Update is done, which reveals the side that did the work.
  SyncedMemory::HeadState data_head_after;
};

// Update runs on the side of the data's newest copy, whatever the mode.
TYPED_TEST(BlobTest, UpdateRunsWhereTheDataIs) {
  typedef TypeParam Dtype;
  const std::vector<Placement> placements{
      {"host data, device diff", Kessra::CPU, false, true,
       SyncedMemory::HEAD_AT_CPU},
      {"host data, device diff, GPU mode", Kessra::GPU, false, true,
       SyncedMemory::HEAD_AT_CPU},
      {"device data, CPU mode", Kessra::CPU, true, false,
       SyncedMemory::HEAD_AT_GPU},
      {"device data and diff", Kessra::CPU, true, true,
       SyncedMemory::HEAD_AT_GPU},
  };
  for (const Placement& p : placements) {
    Kessra::set_mode(p.mode);
    Blob<Dtype> blob(std::vector<int>{3});
    const std::vector<Dtype> data{1, -2, 2};
    const std::vector<Dtype> diff{0.5, 1, -3};
    if (p.data_on_device) {
      WriteDevice(blob.mutable_gpu_data(), data);
    } else {
      Fill(&blob, data);
    }
    if (p.diff_on_device) {
      WriteDevice(blob.mutable_gpu_diff(), diff);
    } else {
      for (int i = 0; i < 3; ++i) blob.mutable_cpu_diff()[i] = diff[i];
    }
    // Update subtracts the diff from the data: 1 - 0.5 = 0.5, -2 - 1 = -3 and 2 + 3 = 5. If the
    // diff is newest on the other side, it is brought over to the data's side.
    blob.Update();
    // This has to come before Data, whose host read would turn a device head into a synced one.
    EXPECT_EQ(blob.data()->head(), p.data_head_after) << p.name;
    EXPECT_EQ(Data(blob), (std::vector<Dtype>{0.5, -3, 5})) << p.name;
  }
}

TYPED_TEST(BlobTest, UpdateOnSyncedDataRunsOnTheDevice) {
  typedef TypeParam Dtype;
  Blob<Dtype> blob(std::vector<int>{3});
  Fill(&blob, std::vector<Dtype>{1, 2, 3});
  // A read-only device access copies the values over and leaves both sides equally new. In that
  // tie Update picks the device, after which the host copy is out of date.
  blob.gpu_data();
  ASSERT_EQ(blob.data()->head(), SyncedMemory::HEAD_SYNCED);
  for (int i = 0; i < 3; ++i) blob.mutable_cpu_diff()[i] = Dtype(1);
  blob.Update();
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HEAD_AT_GPU);
  EXPECT_EQ(Data(blob), (std::vector<Dtype>{0, 1, 2}));
}

TYPED_TEST(BlobTest, UpdateNeedsData) {
  // Storage that exists but was never written is refused just like a blob with no storage at all:
  // there is no newest copy to say where Update should run.
  Blob<TypeParam> fresh(std::vector<int>{3});
  EXPECT_DEATH(fresh.Update(), "Syncedmem not initialized.");
  Blob<TypeParam> none;
  EXPECT_DEATH(none.Update(), "Syncedmem not initialized.");
}

// A reduction on the host path would pull the values to the host and leave
// the head HEAD_SYNCED; on the device path the head stays HEAD_AT_GPU.
TYPED_TEST(BlobTest, ReductionsRunWhereTheValuesAre) {
  typedef TypeParam Dtype;
  const std::vector<Dtype> values{1, -2, 2};
  for (bool on_device : {false, true}) {
    Blob<Dtype> blob(std::vector<int>{3});
    if (on_device) {
      WriteDevice(blob.mutable_gpu_data(), values);
      WriteDevice(blob.mutable_gpu_diff(), values);
    } else {
      Fill(&blob, values);
      for (int i = 0; i < 3; ++i) blob.mutable_cpu_diff()[i] = values[i];
    }
    const SyncedMemory::HeadState head =
        on_device ? SyncedMemory::HEAD_AT_GPU : SyncedMemory::HEAD_AT_CPU;
    // The absolute sum is 1 + 2 + 2 = 5 and the sum of squares 1 + 4 + 4 = 9. The heads are
    // checked right after, to show that none of the four reductions moved the values.
    EXPECT_EQ(blob.asum_data(), Dtype(5));
    EXPECT_EQ(blob.sumsq_data(), Dtype(9));
    EXPECT_EQ(blob.asum_diff(), Dtype(5));
    EXPECT_EQ(blob.sumsq_diff(), Dtype(9));
    EXPECT_EQ(blob.data()->head(), head);
    EXPECT_EQ(blob.diff()->head(), head);

    blob.scale_data(Dtype(2));
    blob.scale_diff(Dtype(0.5));
    // Scaling writes in place on the same side, so the head is unchanged here as well. The reads
    // that follow may move it.
    EXPECT_EQ(blob.data()->head(), head);
    EXPECT_EQ(blob.diff()->head(), head);
    EXPECT_EQ(Data(blob), (std::vector<Dtype>{2, -4, 4}));
    EXPECT_EQ(Diff(blob), (std::vector<Dtype>{0.5, -1, 1}));
  }
}

TYPED_TEST(BlobTest, ScalingSyncedDiffRunsOnTheDevice) {
  typedef TypeParam Dtype;
  Blob<Dtype> blob(std::vector<int>{2});
  blob.mutable_cpu_diff()[0] = Dtype(4);
  blob.mutable_cpu_diff()[1] = Dtype(-6);
  // Leaves the diff equally new on both sides, so that scaling has to choose. The device head
  // afterwards shows its choice, and 4 and -6 are halved to 2 and -3.
  blob.gpu_diff();
  ASSERT_EQ(blob.diff()->head(), SyncedMemory::HEAD_SYNCED);
  blob.scale_diff(Dtype(0.5));
  EXPECT_EQ(blob.diff()->head(), SyncedMemory::HEAD_AT_GPU);
  EXPECT_EQ(Diff(blob), (std::vector<Dtype>{2, -3}));
}

TYPED_TEST(BlobTest, UntouchedBuffersCostNothing) {
  Blob<TypeParam> blob(std::vector<int>{4});
  // Storage never written stands for zeros, so sums return 0 and scaling has nothing to do, both
  // without allocating. The heads prove that no access took place. A blob with no storage behaves
  // the same instead of failing.
  EXPECT_EQ(blob.asum_diff(), TypeParam(0));
  EXPECT_EQ(blob.sumsq_data(), TypeParam(0));
  blob.scale_data(TypeParam(3));
  EXPECT_EQ(blob.diff()->head(), SyncedMemory::HEAD_UNINITIALIZED);
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HEAD_UNINITIALIZED);
  Blob<TypeParam> none;
  EXPECT_EQ(none.asum_data(), TypeParam(0));
  none.scale_diff(TypeParam(2));
}

TEST(IntegerBlobTest, ArithmeticIsNotImplemented) {
  Blob<int> ints(std::vector<int>{2});
  // The refusal depends on the element type and not on the state of the storage: this blob has its
  // data touched, the unsigned one below has not, and both die.
  ints.mutable_cpu_data();
  EXPECT_DEATH(ints.Update(), "Not Implemented Yet");
  EXPECT_DEATH(ints.asum_data(), "Not Implemented Yet");
  EXPECT_DEATH(ints.sumsq_diff(), "Not Implemented Yet");
  EXPECT_DEATH(ints.scale_data(2), "Not Implemented Yet");
  Blob<unsigned int> unsigneds(std::vector<int>{2});
  EXPECT_DEATH(unsigneds.asum_diff(), "Not Implemented Yet");
  EXPECT_DEATH(unsigneds.scale_diff(2), "Not Implemented Yet");
}

// ---- Copying
// ---------------------------------------------------------------------------

TYPED_TEST(BlobTest, CopyFromFollowsTheMode) {
  typedef TypeParam Dtype;
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    Blob<Dtype> source(std::vector<int>{2, 3});
    Fill(&source, std::vector<Dtype>{1, 2, 3, 4, 5, 6});
    for (int i = 0; i < 6; ++i) source.mutable_cpu_diff()[i] = Dtype(-i);
    Blob<Dtype> target(std::vector<int>{2, 3});
    // Copies the data alone unless the second argument is true, which selects the diff. The side
    // that receives the values follows the mode, in contrast to Update and the reductions, which
    // follow the values.
    target.CopyFrom(source);
    const SyncedMemory::HeadState head = mode == Kessra::GPU
                                             ? SyncedMemory::HEAD_AT_GPU
                                             : SyncedMemory::HEAD_AT_CPU;
    EXPECT_EQ(target.data()->head(), head);
    // Tested before Diff reads the target, since that read would itself initialize the buffer.
    EXPECT_EQ(target.diff()->head(), SyncedMemory::HEAD_UNINITIALIZED);
    EXPECT_EQ(Data(target), Data(source));
    target.CopyFrom(source, true);
    EXPECT_EQ(target.diff()->head(), head);
    EXPECT_EQ(Diff(target), Diff(source));
    EXPECT_EQ(Data(target), Data(source));
  }
}

TYPED_TEST(BlobTest, CopyFromOtherShape) {
  typedef TypeParam Dtype;
  Blob<Dtype> source(std::vector<int>{2, 3});
  Fill(&source, std::vector<Dtype>{1, 2, 3, 4, 5, 6});
  Blob<Dtype> target(std::vector<int>{3, 2});
  // Both shapes hold 6 elements, so it is the shape that must agree, not just the count. The third
  // argument lets the target take over the source's shape instead.
  EXPECT_DEATH(target.CopyFrom(source),
               "Trying to copy blobs of different sizes.");
  target.CopyFrom(source, false, true);
  EXPECT_EQ(target.shape(), source.shape());
  EXPECT_EQ(Data(target), Data(source));
  Blob<Dtype> no_diff(std::vector<int>{0});
  Blob<Dtype> also_empty(std::vector<int>{0});
  // The shapes are equal, so the copy passes that check and stops at the missing buffer.
  EXPECT_DEATH(no_diff.CopyFrom(also_empty, true), "Check failed: diff_ ");
}

TEST(IntegerBlobTest, CopyAndShare) {
  Blob<unsigned int> source(std::vector<int>{3});
  unsigned int* data = source.mutable_cpu_data();
  data[0] = 1;
  // A value above INT_MAX, so a copy that handled the elements as signed numbers in between would
  // have to bring it back unharmed.
  data[1] = 4000000000u;
  data[2] = 7;
  Blob<unsigned int> target;
  target.CopyFrom(source, false, true);
  EXPECT_EQ(std::vector<unsigned int>(target.cpu_data(), target.cpu_data() + 3),
            std::vector<unsigned int>(data, data + 3));
  Blob<int> ints(std::vector<int>{3});
  Blob<int> view(std::vector<int>{1, 3});
  view.ShareData(ints);
  ints.mutable_cpu_data()[2] = -5;
  // The shape {1, 3} reads as num 1, channels 3 and two missing axes of 1, so channel 2 is the
  // third element of the shared buffer.
  EXPECT_EQ(view.data_at(0, 2, 0, 0), -5);
}

// ---- The stored form
// ---------------------------------------------------------------------

TEST(BlobProtoTest, FloatAndDoubleRoundTrips) {
  Blob<float> single(std::vector<int>{2, 3});
  // Includes a fraction with no exact binary form, a very small value and the largest float, and
  // each must come back unchanged.
  const std::vector<float> values{1.5f, -2.25f, 3.1f, 1e-30f, FLT_MAX, 0};
  Fill(&single, values);
  for (int i = 0; i < 6; ++i) single.mutable_cpu_diff()[i] = -values[i];

  BlobProto stored;
  // The flag asks for the diff to be stored too. Float values go into the data and diff fields and
  // the shape into the shape field; the double fields and the legacy num stay unset.
  single.ToProto(&stored, true);
  EXPECT_EQ(stored.shape().dim_size(), 2);
  EXPECT_EQ(stored.data_size(), 6);
  EXPECT_EQ(stored.diff_size(), 6);
  EXPECT_EQ(stored.double_data_size(), 0);
  EXPECT_FALSE(stored.has_num());

  // float to double is exact.
  Blob<double> wide;
  wide.FromProto(stored);
  EXPECT_EQ(wide.shape(), single.shape());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(wide.cpu_data()[i], static_cast<double>(values[i]));
    EXPECT_EQ(wide.cpu_diff()[i], -static_cast<double>(values[i]));
  }

  // double to float takes the nearest single value.
  Blob<double> precise(std::vector<int>{3});
  const std::vector<double> doubles{0.1, 1.0 / 3.0, -1e300};
  Fill(&precise, doubles);
  BlobProto wide_stored;
  // Without the flag no diff is written. Double values go into double_data alone, so reading them
  // back as double loses nothing.
  precise.ToProto(&wide_stored);
  EXPECT_EQ(wide_stored.double_data_size(), 3);
  EXPECT_EQ(wide_stored.double_diff_size(), 0);
  EXPECT_EQ(wide_stored.data_size(), 0);
  Blob<float> narrow;
  narrow.FromProto(wide_stored);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(narrow.cpu_data()[i], static_cast<float>(doubles[i]));
  }
  Blob<double> back;
  back.FromProto(wide_stored);
  EXPECT_EQ(Data(back), doubles);
}

TEST(BlobProtoTest, ToProtoReadsTheDeviceCopy) {
  Blob<float> blob(std::vector<int>{2});
  // The values exist on the device alone here. ToProto has to fetch them, or it would store
  // whatever the host side holds.
  WriteDevice(blob.mutable_gpu_data(), std::vector<float>{8, 9});
  BlobProto proto;
  blob.ToProto(&proto);
  ASSERT_EQ(proto.data_size(), 2);
  EXPECT_EQ(proto.data(1), 9.0f);
  Blob<float> none;
  EXPECT_DEATH(none.ToProto(&proto), "Check failed: data_ ");
}

TEST(BlobProtoTest, ScalarBlobWritesNoShape) {
  Blob<float> scalar(std::vector<int>{});
  scalar.mutable_cpu_data()[0] = 4;
  BlobProto proto;
  // A leftover shape in the reused message has to be removed, or the single value would be read
  // back against a count of 9.
  proto.mutable_shape()->add_dim(9);
  scalar.ToProto(&proto);
  EXPECT_FALSE(proto.has_shape());
  ASSERT_EQ(proto.data_size(), 1);
  // Starts with another shape to show that a message with neither a shape nor legacy fields turns
  // the blob into one without axes.
  Blob<float> back(std::vector<int>{2, 2});
  back.FromProto(proto);
  EXPECT_EQ(back.num_axes(), 0);
  EXPECT_EQ(back.cpu_data()[0], 4.0f);
}

TEST(BlobProtoTest, LegacyFields) {
  BlobProto proto;
  proto.set_num(1);
  proto.set_channels(3);
  proto.set_height(2);
  proto.set_width(2);
  for (int i = 0; i < 12; ++i) proto.add_data(i);
  Blob<float> blob;
  blob.FromProto(proto);
  EXPECT_EQ(blob.shape(), (std::vector<int>{1, 3, 2, 2}));
  EXPECT_EQ(blob.cpu_data()[11], 11.0f);

  // A left-out legacy field reads 0.
  BlobProto partial;
  partial.set_channels(3);
  partial.set_height(2);
  partial.set_width(2);
  Blob<float> fresh;
  // The missing num makes the count 0, which agrees with the message's lack of values. What stops
  // this blob is that it has no buffer; the next one once held 4 elements and accepts the same
  // message.
  EXPECT_DEATH(fresh.FromProto(partial), "Check failed: data_ ");
  Blob<float> with_buffers(std::vector<int>{4});
  with_buffers.FromProto(partial);
  EXPECT_EQ(with_buffers.shape(), (std::vector<int>{0, 3, 2, 2}));
  // One value against a count of 1 * 0 = 0 elements: the lengths disagree even though the blob has
  // room for it.
  partial.add_data(1);
  EXPECT_DEATH(with_buffers.FromProto(partial),
               "Check failed: count_ == proto.data_size\\(\\) \\(0 vs. 1\\)");

  // Without reshape a legacy message matches from the last axis.
  BlobProto legacy;
  legacy.set_num(1);
  legacy.set_channels(1);
  legacy.set_height(10);
  legacy.set_width(20);
  for (int i = 0; i < 200; ++i) legacy.add_data(i);
  Blob<double> matrix(std::vector<int>{10, 20});
  // With reshape off the blob keeps its two axes, because 1 1 10 20 ends in 10 20. The transposed
  // blob below also holds 200 elements and is still refused.
  matrix.FromProto(legacy, false);
  EXPECT_EQ(matrix.shape(), (std::vector<int>{10, 20}));
  EXPECT_EQ(matrix.cpu_data()[199], 199.0);
  Blob<double> other(std::vector<int>{20, 10});
  EXPECT_DEATH(other.FromProto(legacy, false),
               "Check failed: ShapeEquals\\(proto\\) shape mismatch "
               "\\(reshape not set\\)");
}

TEST(BlobProtoTest, DoubleValuesWinAndLengthsAreChecked) {
  BlobProto proto;
  proto.mutable_shape()->add_dim(2);
  proto.add_data(1);
  proto.add_data(2);
  proto.add_double_data(10);
  proto.add_double_data(20);
  proto.add_diff(5);
  proto.add_diff(6);
  Blob<float> blob;
  // The choice is made separately for data and diff: doubles win for the data, while the diff,
  // stored as floats alone, is taken from there.
  blob.FromProto(proto);
  EXPECT_EQ(Data(blob), (std::vector<float>{10, 20}));
  EXPECT_EQ(Diff(blob), (std::vector<float>{5, 6}));

  // Three doubles now face a count of 2. The float field still has the right length, but it is not
  // used as a fallback.
  proto.add_double_data(30);
  EXPECT_DEATH(blob.FromProto(proto),
               "Check failed: count_ == proto.double_data_size\\(\\)");
  // With the doubles gone the two floats are used again and pass, so the failure moves on to the
  // diff, which now has three values.
  proto.clear_double_data();
  proto.add_diff(7);
  EXPECT_DEATH(blob.FromProto(proto),
               "Check failed: count_ == proto.diff_size\\(\\)");
  // A single double is enough to make the double field the one that counts, and the message names
  // it accordingly.
  proto.add_double_diff(1);
  EXPECT_DEATH(blob.FromProto(proto),
               "Check failed: count_ == proto.double_diff_size\\(\\)");
}

// A message may state a huge shape in a few bytes and carry no values: it is
// refused before the blob changes or allocates anything, with either form of
// shape and either kind of values.
TEST(BlobProtoTest, CountsAreCheckedBeforeAnythingIsAllocated) {
  BlobProto dims;
  dims.mutable_shape()->add_dim(INT_MAX);
  BlobProto legacy;
  legacy.set_num(1);
  legacy.set_channels(1);
  // 65535 * 32768 = 2147450880 is a legal count just below INT_MAX, so the shape passes and the
  // lack of values has to be what stops it.
  legacy.set_height(65535);
  legacy.set_width(32768);
  BlobProto wide_diff;
  // The data fits its count and just the diff is too long, which shows that both lengths are
  // checked before either is stored.
  wide_diff.mutable_shape()->add_dim(2);
  wide_diff.add_double_data(1);
  wide_diff.add_double_data(2);
  for (int i = 0; i < 3; ++i) wide_diff.add_double_diff(i);
  const struct {
    const char* name;
    const BlobProto& proto;
    const char* message;
  } cases[] = {
      {"dims", dims,
       "Check failed: count_ == proto.data_size() (2147483647 vs. 0) "},
      {"legacy", legacy,
       "Check failed: count_ == proto.data_size() (2147450880 vs. 0) "},
      {"diff", wide_diff,
       "Check failed: count_ == proto.double_diff_size() (2 vs. 3) "},
  };
  ScopedThrowingChecks throwing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blob<float> blob(std::vector<int>{3});
    // The thrown text is compared whole and as plain text, not as a pattern, so its parentheses
    // are not escaped and its trailing space counts.
    try {
      blob.FromProto(c.proto);
      ADD_FAILURE() << "accepted";
    } catch (const CheckError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(blob.shape(), (std::vector<int>{3}));
    // Unset heads show that the refused message neither wrote to the blob nor caused its memory to
    // be allocated.
    EXPECT_EQ(blob.data()->head(), SyncedMemory::HEAD_UNINITIALIZED);
    EXPECT_EQ(blob.diff()->head(), SyncedMemory::HEAD_UNINITIALIZED);
    EXPECT_THROW(blob.CheckProto(c.proto), CheckError);
  }
  // CheckProto accepts what FromProto takes, and changes nothing.
  BlobProto fits;
  fits.mutable_shape()->add_dim(2);
  fits.add_data(4);
  fits.add_data(5);
  Blob<float> blob(std::vector<int>{3});
  blob.CheckProto(fits);
  EXPECT_EQ(blob.shape(), (std::vector<int>{3}));
  // With reshape off the stored shape {2} has to match the blob's {3}, so a message that was
  // accepted a moment ago is refused.
  EXPECT_THROW(blob.CheckProto(fits, false), CheckError);
  blob.FromProto(fits);
  EXPECT_EQ(Data(blob), (std::vector<float>{4, 5}));
}

// Stored values reach int blobs truncated toward zero, and unsigned blobs
// through a 64-bit integer whose low 32 bits they keep.
TEST(BlobProtoTest, IntegerConversions) {
  BlobProto proto;
  proto.mutable_shape()->add_dim(4);
  for (double v : {2.9, -2.9, -1.5, 4294967301.0}) proto.add_double_data(v);
  Blob<unsigned int> unsigneds;
  unsigneds.FromProto(proto);
  // -2.9 becomes -2 and then 2^32 - 2 = 4294967294, -1.5 becomes -1 and then 4294967295, and
  // 4294967301 is 2^32 + 5, of which 5 remains.
  EXPECT_EQ(
      std::vector<unsigned int>(unsigneds.cpu_data(), unsigneds.cpu_data() + 4),
      (std::vector<unsigned int>{2, 4294967294u, 4294967295u, 5}));
  // The last value is replaced because 4294967301 does not fit an int; 7.5 shows the truncation to
  // 7 instead.
  proto.set_double_data(3, 7.5);
  Blob<int> ints;
  ints.FromProto(proto);
  EXPECT_EQ(std::vector<int>(ints.cpu_data(), ints.cpu_data() + 4),
            (std::vector<int>{2, -2, -1, 7}));
}

}  // namespace
}  // namespace kessra
