#include "kessra/util/im2col.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kessra/common.hpp"

namespace kessra {
namespace {

// ---- Buffers
// -------------------------------------------------------------------

// An array in device memory, filled from and read back into host vectors.
template <typename T>
class DeviceArray {
 public:
  explicit DeviceArray(const std::vector<T>& values) : size_(values.size()) {
    CUDA_CHECK(cudaMalloc(&ptr_, Bytes()));
    if (!values.empty()) {
      CUDA_CHECK(
          cudaMemcpy(ptr_, values.data(), Bytes(), cudaMemcpyHostToDevice));
    }
  }
  ~DeviceArray() { CUDA_CHECK(cudaFree(ptr_)); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() { return ptr_; }
  std::vector<T> Read() const {
    std::vector<T> out(size_);
    CUDA_CHECK(cudaMemcpy(out.data(), ptr_, Bytes(), cudaMemcpyDeviceToHost));
    return out;
  }

 private:
  size_t Bytes() const { return size_ > 0 ? size_ * sizeof(T) : 1; }
  T* ptr_ = nullptr;
  size_t size_;
};

// Small integers, so that sums in any order are exact.
template <typename Dtype>
std::vector<Dtype> IntegerValues(int n, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> dist(-9, 9);
  std::vector<Dtype> values(n);
  for (Dtype& v : values) v = static_cast<Dtype>(dist(engine));
  return values;
}

// ---- The geometry of one call
// ---------------------------------------------------

// An N-D problem: image {channels, D1 ... DN}, kernel, pad and stride per axis.
struct Geometry {
  int channels;
  std::vector<int> dims;
  std::vector<int> kernel;
  std::vector<int> pad;
  std::vector<int> stride;

  int axes() const { return static_cast<int>(dims.size()); }
  std::vector<int> OutputDims() const {
    std::vector<int> out(axes());
    for (int a = 0; a < axes(); ++a) {
      out[a] = (dims[a] + 2 * pad[a] - kernel[a]) / stride[a] + 1;
    }
    return out;
  }
  int KernelSize() const {
    int k = 1;
    for (int v : kernel) k *= v;
    return k;
  }
  int Positions() const {
    int p = 1;
    for (int v : OutputDims()) p *= v;
    return p;
  }
  int ImageSize() const {
    int n = channels;
    for (int v : dims) n *= v;
    return n;
  }
  int ColumnSize() const { return channels * KernelSize() * Positions(); }
  std::vector<int> ImageShape() const {
    std::vector<int> shape{channels};
    shape.insert(shape.end(), dims.begin(), dims.end());
    return shape;
  }
  std::vector<int> ColumnShape() const {
    std::vector<int> shape{channels * KernelSize()};
    const std::vector<int> out = OutputDims();
    shape.insert(shape.end(), out.begin(), out.end());
    return shape;
  }
};

std::string Describe(const Geometry& g) {
  std::string s = "channels " + std::to_string(g.channels) + " dims";
  for (int v : g.dims) s += " " + std::to_string(v);
  s += " kernel";
  for (int v : g.kernel) s += " " + std::to_string(v);
  s += " pad";
  for (int v : g.pad) s += " " + std::to_string(v);
  s += " stride";
  for (int v : g.stride) s += " " + std::to_string(v);
  return s;
}

// The column buffer straight from its definition: element (r, position) is
// the image value at o * stride - pad + k on every axis, or 0 outside.
template <typename Dtype>
std::vector<Dtype> ReferenceIm2col(const Geometry& g,
                                   const std::vector<Dtype>& image) {
  const std::vector<int> out = g.OutputDims();
  const int n = g.axes();
  std::vector<Dtype> col(g.ColumnSize());
  const int positions = g.Positions();
  for (int r = 0; r < g.channels * g.KernelSize(); ++r) {
    for (int p = 0; p < positions; ++p) {
      int k_rest = r % g.KernelSize();
      int p_rest = p;
      int index = 0;
      int stride = 1;
      bool inside = true;
      for (int a = n - 1; a >= 0; --a) {
        const int k = k_rest % g.kernel[a];
        k_rest /= g.kernel[a];
        const int o = p_rest % out[a];
        p_rest /= out[a];
        const int coord = o * g.stride[a] - g.pad[a] + k;
        inside = inside && coord >= 0 && coord < g.dims[a];
        index += coord * stride;
        stride *= g.dims[a];
      }
      const int c = r / g.KernelSize();
      col[r * positions + p] = inside ? image[c * stride + index] : Dtype(0);
    }
  }
  return col;
}

// col2im as the adjoint of im2col: each column entry adds to the image
// element it was read from.
template <typename Dtype>
std::vector<Dtype> ReferenceCol2im(const Geometry& g,
                                   const std::vector<Dtype>& col) {
  std::vector<Dtype> image(g.ImageSize());
  std::vector<int> source(g.ImageSize());
  for (int i = 0; i < g.ImageSize(); ++i) source[i] = i + 1;
  // Unfold the element numbers (1-based, 0 for padding) to learn where each
  // column entry came from.
  std::vector<Dtype> numbers(source.begin(), source.end());
  const std::vector<Dtype> origin = ReferenceIm2col(g, numbers);
  for (size_t i = 0; i < col.size(); ++i) {
    const int from = static_cast<int>(origin[i]);
    if (from > 0) image[from - 1] += col[i];
  }
  return image;
}

// ---- The implementations under test
// ---------------------------------------------

enum class Impl { kCpu, kGpu, kNdCpu, kNdGpu };

const char* ImplName(Impl impl) {
  switch (impl) {
    case Impl::kCpu: return "im2col_cpu";
    case Impl::kGpu: return "im2col_gpu";
    case Impl::kNdCpu: return "im2col_nd_cpu";
    case Impl::kNdGpu: return "im2col_nd_gpu";
  }
  return "";
}

template <typename Dtype>
std::vector<Dtype> RunIm2col(Impl impl, const Geometry& g,
                             const std::vector<Dtype>& image) {
  std::vector<Dtype> col(g.ColumnSize(), Dtype(-100));
  const std::vector<int> im_shape = g.ImageShape();
  const std::vector<int> col_shape = g.ColumnShape();
  switch (impl) {
    case Impl::kCpu:
      im2col_cpu(image.data(), g.channels, g.dims[0], g.dims[1], g.kernel[0],
                 g.kernel[1], g.pad[0], g.pad[1], g.stride[0], g.stride[1],
                 col.data());
      return col;
    case Impl::kNdCpu:
      im2col_nd_cpu(image.data(), g.axes(), im_shape.data(), col_shape.data(),
                    g.kernel.data(), g.pad.data(), g.stride.data(), col.data());
      return col;
    case Impl::kGpu: {
      DeviceArray<Dtype> d_image(image), d_col(col);
      im2col_gpu(d_image.get(), g.channels, g.dims[0], g.dims[1], g.kernel[0],
                 g.kernel[1], g.pad[0], g.pad[1], g.stride[0], g.stride[1],
                 d_col.get());
      return d_col.Read();
    }
    case Impl::kNdGpu: {
      DeviceArray<Dtype> d_image(image), d_col(col);
      DeviceArray<int> d_im_shape(im_shape), d_col_shape(col_shape),
          d_kernel(g.kernel), d_pad(g.pad), d_stride(g.stride);
      im2col_nd_gpu(d_image.get(), g.axes(), g.channels * g.Positions(),
                    d_im_shape.get(), d_col_shape.get(), d_kernel.get(),
                    d_pad.get(), d_stride.get(), d_col.get());
      return d_col.Read();
    }
  }
  return col;
}

// The image starts as garbage: col2im must overwrite all of it.
template <typename Dtype>
std::vector<Dtype> RunCol2im(Impl impl, const Geometry& g,
                             const std::vector<Dtype>& col) {
  std::vector<Dtype> image(g.ImageSize(), Dtype(-100));
  const std::vector<int> im_shape = g.ImageShape();
  const std::vector<int> col_shape = g.ColumnShape();
  switch (impl) {
    case Impl::kCpu:
      col2im_cpu(col.data(), g.channels, g.dims[0], g.dims[1], g.kernel[0],
                 g.kernel[1], g.pad[0], g.pad[1], g.stride[0], g.stride[1],
                 image.data());
      return image;
    case Impl::kNdCpu:
      col2im_nd_cpu(col.data(), g.axes(), im_shape.data(), col_shape.data(),
                    g.kernel.data(), g.pad.data(), g.stride.data(),
                    image.data());
      return image;
    case Impl::kGpu: {
      DeviceArray<Dtype> d_col(col), d_image(image);
      col2im_gpu(d_col.get(), g.channels, g.dims[0], g.dims[1], g.kernel[0],
                 g.kernel[1], g.pad[0], g.pad[1], g.stride[0], g.stride[1],
                 d_image.get());
      return d_image.Read();
    }
    case Impl::kNdGpu: {
      DeviceArray<Dtype> d_col(col), d_image(image);
      DeviceArray<int> d_im_shape(im_shape), d_col_shape(col_shape),
          d_kernel(g.kernel), d_pad(g.pad), d_stride(g.stride);
      col2im_nd_gpu(d_col.get(), g.axes(), g.ImageSize(), d_im_shape.get(),
                    d_col_shape.get(), d_kernel.get(), d_pad.get(),
                    d_stride.get(), d_image.get());
      return d_image.Read();
    }
  }
  return image;
}

std::vector<Impl> ImplsFor(const Geometry& g) {
  if (g.axes() == 2)
    return {Impl::kCpu, Impl::kGpu, Impl::kNdCpu, Impl::kNdGpu};
  return {Impl::kNdCpu, Impl::kNdGpu};
}

template <typename Dtype>
class Im2colTest : public ::testing::Test {};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(Im2colTest, Dtypes);

// ---- Hand cases
// -----------------------------------------------------------------

struct HandCase {
  const char* what;
  Geometry geometry;
  std::vector<double> image;
  // The column buffer in full, row by row.
  std::vector<double> col;
};

// The 3 x 3 image 1 ... 9.
const std::vector<double> kNine{1, 2, 3, 4, 5, 6, 7, 8, 9};

const std::vector<HandCase>& HandCases() {
  static const std::vector<HandCase> cases{
      {"kernel 2, no padding: four 2 x 2 windows",
       {1, {3, 3}, {2, 2}, {0, 0}, {1, 1}},
       kNine,
       {1, 2, 4, 5,  //
        2, 3, 5, 6,  //
        4, 5, 7, 8,  //
        5, 6, 8, 9}},
      {"kernel 2, pad 1: windows reach into the zero border",
       {1, {3, 3}, {2, 2}, {1, 1}, {1, 1}},
       kNine,
       {0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9,  //
        0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0,  //
        0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0,  //
        1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 0}},
      {"height 6, kernel 3, stride 2: the last row is never read",
       {1, {6, 1}, {3, 1}, {0, 0}, {2, 1}},
       {1, 2, 3, 4, 5, 6},
       {1, 3,  //
        2, 4,  //
        3, 5}},
      {"height 2, kernel 3, stride 2: one window, its last tap outside",
       {1, {2, 1}, {3, 1}, {0, 0}, {2, 1}},
       {1, 2},
       {1, 2, 0}},
      {"two channels, stride 2 in width only, pad 1 in height only",
       {2, {2, 4}, {2, 2}, {1, 0}, {1, 2}},
       {1, 2, 3, 4, 5, 6, 7, 8,  //
        10, 20, 30, 40, 50, 60, 70, 80},
       {0,  0,  1,  3,  5,  7,   //
        0,  0,  2,  4,  6,  8,   //
        1,  3,  5,  7,  0,  0,   //
        2,  4,  6,  8,  0,  0,   //
        0,  0,  10, 30, 50, 70,  //
        0,  0,  20, 40, 60, 80,  //
        10, 30, 50, 70, 0,  0,   //
        20, 40, 60, 80, 0,  0}},
  };
  return cases;
}

TYPED_TEST(Im2colTest, HandCases) {
  typedef TypeParam Dtype;
  for (const HandCase& c : HandCases()) {
    const std::vector<Dtype> image(c.image.begin(), c.image.end());
    const std::vector<Dtype> expected(c.col.begin(), c.col.end());
    ASSERT_EQ(static_cast<int>(expected.size()), c.geometry.ColumnSize())
        << c.what;
    for (Impl impl : ImplsFor(c.geometry)) {
      EXPECT_EQ(RunIm2col(impl, c.geometry, image), expected)
          << ImplName(impl) << ": " << c.what;
    }
  }
}

// Folding an all-ones column buffer counts the windows over each element.
TYPED_TEST(Im2colTest, Col2imCountsCoveringWindows) {
  typedef TypeParam Dtype;
  const Geometry g{1, {3, 3}, {3, 3}, {1, 1}, {1, 1}};
  const std::vector<Dtype> ones(g.ColumnSize(), Dtype(1));
  const std::vector<Dtype> expected{4, 6, 4, 6, 9, 6, 4, 6, 4};
  for (Impl impl : ImplsFor(g)) {
    EXPECT_EQ(RunCol2im(impl, g, ones), expected) << ImplName(impl);
  }
}

// With stride equal to the kernel and no padding the windows tile the image:
// folding the unfolded image gives it back where a window covers it, and 0 on
// the uncovered last row and column.
TYPED_TEST(Im2colTest, TilingWindowsRoundTrip) {
  typedef TypeParam Dtype;
  const Geometry g{2, {5, 5}, {2, 2}, {0, 0}, {2, 2}};
  const std::vector<Dtype> image = IntegerValues<Dtype>(g.ImageSize(), 3);
  std::vector<Dtype> expected = image;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 5; ++i) {
      expected[(c * 5 + 4) * 5 + i] = 0;
      expected[(c * 5 + i) * 5 + 4] = 0;
    }
  }
  for (Impl impl : ImplsFor(g)) {
    EXPECT_EQ(RunCol2im(impl, g, RunIm2col(impl, g, image)), expected)
        << ImplName(impl);
  }
}

// ---- Every implementation against the definition
// ------------------------------------

const std::vector<Geometry>& AgreementCases() {
  static const std::vector<Geometry> cases{
      // 2-D
      {3, {7, 6}, {3, 3}, {1, 1}, {1, 1}},
      {2, {9, 8}, {3, 2}, {2, 0}, {2, 3}},
      {1, {5, 5}, {5, 5}, {2, 2}, {1, 1}},
      {2, {4, 7}, {1, 1}, {0, 0}, {1, 1}},
      {3, {6, 6}, {4, 2}, {1, 3}, {3, 2}},
      // 1-D
      {3, {11}, {3}, {1}, {2}},
      {2, {4}, {5}, {2}, {1}},
      // 3-D
      {2, {4, 5, 3}, {2, 3, 2}, {1, 0, 1}, {1, 2, 1}},
      {1, {5, 4, 6}, {3, 3, 3}, {1, 1, 1}, {2, 1, 3}},
      // 4-D
      {2, {3, 4, 3, 2}, {2, 2, 3, 1}, {0, 1, 1, 0}, {1, 2, 1, 1}},
      // The edges of the row runs: padding wider than the kernel (whole
      // rows and columns of padding, and windows that miss the image),
      // width or height 1, 1 x 1 kernels that are not pointwise, strides
      // above 1 with padding (the strided loops).
      {2, {3, 4}, {2, 2}, {3, 3}, {1, 1}},
      {1, {1, 1}, {1, 1}, {2, 2}, {1, 1}},
      {1, {2, 2}, {3, 3}, {4, 4}, {2, 2}},
      {3, {5, 1}, {3, 1}, {1, 0}, {1, 1}},
      {3, {5, 1}, {3, 3}, {1, 1}, {1, 1}},
      {2, {1, 9}, {1, 3}, {0, 1}, {1, 1}},
      {2, {5, 6}, {1, 1}, {1, 1}, {1, 1}},
      {1, {6, 7}, {1, 1}, {0, 0}, {2, 3}},
      {2, {7, 9}, {2, 3}, {1, 2}, {2, 2}},
      {1, {8, 8}, {2, 2}, {0, 0}, {3, 3}},
      {2, {4, 1, 6}, {2, 1, 3}, {3, 0, 4}, {1, 1, 1}},
      {1, {3, 2, 1}, {1, 2, 1}, {0, 1, 1}, {2, 1, 1}},
  };
  return cases;
}

// Every run length from 1 to 34 and one of 41, in 2-D and 3-D: the
// stride-1 copies move whole chunks (blocks of rows of one to four chunks
// take loops of their own), an overlapping last chunk and the pieces of a
// short run, so each length takes its own mix of them. The last 2-D cases
// step two rows at a time.
const std::vector<Geometry>& RunLengthCases() {
  static const std::vector<Geometry> cases = [] {
    std::vector<Geometry> out;
    for (int width = 1; width <= 35; ++width) {
      const int w = width == 35 ? 43 : width + 2;
      out.push_back({2, {3, w}, {2, 3}, {1, 0}, {1, 1}});
      out.push_back({1, {2, 2, w}, {1, 2, 3}, {0, 1, 0}, {1, 1, 1}});
    }
    for (int w : {10, 26, 35}) {
      out.push_back({2, {9, w}, {3, 3}, {0, 0}, {2, 1}});
    }
    return out;
  }();
  return cases;
}

std::vector<Geometry> AllAgreementCases() {
  std::vector<Geometry> cases = AgreementCases();
  const std::vector<Geometry>& runs = RunLengthCases();
  cases.insert(cases.end(), runs.begin(), runs.end());
  return cases;
}

TYPED_TEST(Im2colTest, Im2colMatchesDefinition) {
  typedef TypeParam Dtype;
  unsigned seed = 11;
  for (const Geometry& g : AllAgreementCases()) {
    const std::vector<Dtype> image =
        IntegerValues<Dtype>(g.ImageSize(), ++seed);
    const std::vector<Dtype> expected = ReferenceIm2col(g, image);
    for (Impl impl : ImplsFor(g)) {
      EXPECT_EQ(RunIm2col(impl, g, image), expected)
          << ImplName(impl) << ": " << Describe(g);
    }
  }
}

TYPED_TEST(Im2colTest, Col2imMatchesDefinition) {
  typedef TypeParam Dtype;
  unsigned seed = 23;
  for (const Geometry& g : AllAgreementCases()) {
    const std::vector<Dtype> col = IntegerValues<Dtype>(g.ColumnSize(), ++seed);
    const std::vector<Dtype> expected = ReferenceCol2im(g, col);
    for (Impl impl : ImplsFor(g)) {
      EXPECT_EQ(RunCol2im(impl, g, col), expected)
          << ImplName(impl) << ": " << Describe(g);
    }
  }
}

// The host forms add into each image element in the order of the column
// buffer, as the definition does, so that a result does not move with the
// way the loops are arranged: with values whose sums round, every bit
// agrees.
TYPED_TEST(Im2colTest, HostCol2imSumsInColumnOrder) {
  typedef TypeParam Dtype;
  std::mt19937 engine(41);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (const Geometry& g : AllAgreementCases()) {
    std::vector<Dtype> col(g.ColumnSize());
    for (Dtype& v : col) v = static_cast<Dtype>(dist(engine) * 1e3);
    const std::vector<Dtype> expected = ReferenceCol2im(g, col);
    for (Impl impl : ImplsFor(g)) {
      if (impl != Impl::kCpu && impl != Impl::kNdCpu) continue;
      EXPECT_EQ(RunCol2im(impl, g, col), expected)
          << ImplName(impl) << ": " << Describe(g);
    }
  }
}

// ---- Limits of the device forms
// ---------------------------------------------------

// No work item, no launch: a grid of zero blocks would be refused and stop
// the process at the launch check.
TYPED_TEST(Im2colTest, GpuFormsWithoutWorkLaunchNothing) {
  typedef TypeParam Dtype;
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  DeviceArray<Dtype> buffer(std::vector<Dtype>(4, Dtype(5)));
  DeviceArray<int> shape(std::vector<int>{0, 3, 3});
  DeviceArray<int> sizes(std::vector<int>{1, 1});
  im2col_gpu(buffer.get(), 0, 3, 3, 1, 1, 0, 0, 1, 1, buffer.get());
  col2im_gpu(buffer.get(), 0, 3, 3, 1, 1, 0, 0, 1, 1, buffer.get());
  col2im_gpu(buffer.get(), 2, 0, 3, 1, 1, 0, 0, 1, 1, buffer.get());
  im2col_nd_gpu(buffer.get(), 2, 0, shape.get(), shape.get(), sizes.get(),
                sizes.get(), sizes.get(), buffer.get());
  col2im_nd_gpu(buffer.get(), 2, 0, shape.get(), shape.get(), sizes.get(),
                sizes.get(), sizes.get(), buffer.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(buffer.Read(), std::vector<Dtype>(4, Dtype(5)));
}

// Ten spatial axes is the largest kernel instance.
TYPED_TEST(Im2colTest, TenAxesOnTheDevice) {
  typedef TypeParam Dtype;
  const Geometry g{1,
                   {2, 1, 2, 1, 1, 2, 1, 1, 1, 2},
                   {1, 1, 2, 1, 1, 1, 1, 1, 1, 2},
                   {1, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                   {1, 1, 1, 1, 1, 2, 1, 1, 1, 1}};
  const std::vector<Dtype> image = IntegerValues<Dtype>(g.ImageSize(), 5);
  EXPECT_EQ(RunIm2col(Impl::kNdGpu, g, image), ReferenceIm2col(g, image));
  const std::vector<Dtype> col = IntegerValues<Dtype>(g.ColumnSize(), 6);
  EXPECT_EQ(RunCol2im(Impl::kNdGpu, g, col), ReferenceCol2im(g, col));
}

TYPED_TEST(Im2colTest, DeviceFormsRefuseAxisCountsOutsideOneToTen) {
  typedef TypeParam Dtype;
  DeviceArray<Dtype> buffer(std::vector<Dtype>(1));
  DeviceArray<int> ints(std::vector<int>(12, 1));
  for (int axes : {11, 0, -1}) {
    const std::string count = std::to_string(axes);
    EXPECT_DEATH(
        im2col_nd_gpu(buffer.get(), axes, 1, ints.get(), ints.get(), ints.get(),
                      ints.get(), ints.get(), buffer.get()),
        "im2col_nd_gpu does not support computation with " + count +
            " spatial axes");
    EXPECT_DEATH(
        col2im_nd_gpu(buffer.get(), axes, 1, ints.get(), ints.get(), ints.get(),
                      ints.get(), ints.get(), buffer.get()),
        "col2im_nd_gpu does not support computation with " + count +
            " spatial axes");
  }
}

}  // namespace
}  // namespace kessra
