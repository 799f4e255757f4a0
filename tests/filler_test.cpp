/*
 * Fills blobs with the filler that a FillerParameter selects and checks the values, for float and
 * double. RunFiller obtains the filler and applies it; Measure then reduces the blob to Stats,
 * which the random fillers' tests compare with figures worked out from the parameters. The seed is
 * set anew before each test, so its draws do not depend on the tests before it. Xavier and msra
 * share one table of shapes and expected fans. Refusals are checked by the text of the failed
 * check, mostly in death tests, which run the call in a child process.
 */
#include "kessra/filler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {
namespace {

// Mean, standard deviation, extremes and zero count of a blob's data.
struct Stats {
  double mean = 0;
  // Taken over n, not n - 1: the values 1 and 3 give mean 2 and std 1.
  double std = 0;
  double min = 0;
  double max = 0;
  int zeros = 0;
};

// Needs at least one element, since data[0] is read and n divides. Sums are kept in double for
// float blobs too, so that rounding stays small over 200000 elements.
template <typename Dtype>
Stats Measure(const Blob<Dtype>& blob) {
  const Dtype* data = blob.cpu_data();
  const int n = blob.count();
  Stats s;
  // Starting from the first element and not from 0 matters for data of one sign: a blob of threes
  // has min 3.
  s.min = s.max = data[0];
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += data[i];
    s.min = std::min<double>(s.min, data[i]);
    s.max = std::max<double>(s.max, data[i]);
    if (data[i] == 0) ++s.zeros;
  }
  s.mean = sum / n;
  double squares = 0;
  // A second pass, because the deviations need the finished mean.
  for (int i = 0; i < n; ++i)
    squares += (data[i] - s.mean) * (data[i] - s.mean);
  s.std = std::sqrt(squares / n);
  return s;
}

template <typename Dtype>
void RunFiller(const FillerParameter& param, Blob<Dtype>* blob) {
  // The caller owns what GetFiller returns; the unique_ptr frees it after the fill, or when a
  // check throws.
  std::unique_ptr<Filler<Dtype>> filler(GetFiller<Dtype>(param));
  filler->Fill(blob);
}

template <typename Dtype>
class FillerTest : public ::testing::Test {
 protected:
  void SetUp() override { Kessra::set_random_seed(1701); }
};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(FillerTest, Dtypes);

TYPED_TEST(FillerTest, DefaultParameterFillsZeros) {
  Blob<TypeParam> blob(std::vector<int>{3, 4});
  // Non-zero contents beforehand, so the zeros counted below must come from the filler.
  for (int i = 0; i < 12; ++i) blob.mutable_cpu_data()[i] = TypeParam(5);
  RunFiller(FillerParameter(), &blob);
  EXPECT_EQ(Measure(blob).zeros, 12);
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HEAD_AT_CPU);
  // Filling must touch the data alone and leave the diff unallocated.
  EXPECT_EQ(blob.diff()->head(), SyncedMemory::HEAD_UNINITIALIZED);
}

TYPED_TEST(FillerTest, ConstantFillsItsValue) {
  Blob<TypeParam> blob(std::vector<int>{2, 3, 4});
  FillerParameter param;
  param.set_value(-2.5f);
  RunFiller(param, &blob);
  for (int i = 0; i < blob.count(); ++i) {
    // -2.5 is exact in float and double, so plain equality holds.
    EXPECT_EQ(blob.cpu_data()[i], TypeParam(-2.5));
  }
}

// ---- Random fillers on large blobs
// ------------------------------------------------------

// Sample statistics of 200000 draws lie well within these bounds.
TYPED_TEST(FillerTest, UniformStatistics) {
  Blob<TypeParam> blob(std::vector<int>{400, 500});
  FillerParameter param;
  param.set_type("uniform");
  param.set_min(-1.0f);
  param.set_max(3.0f);
  RunFiller(param, &blob);
  const Stats s = Measure(blob);
  EXPECT_GE(s.min, -1.0);
  EXPECT_LE(s.max, 3.0);
  EXPECT_NEAR(s.mean, 1.0, 0.02);
  // A uniform range of width 4 has standard deviation 4 / sqrt(12), about 1.155; the mean is the
  // midpoint of -1 and 3.
  EXPECT_NEAR(s.std, 4.0 / std::sqrt(12.0), 0.02);
}

TYPED_TEST(FillerTest, GaussianStatistics) {
  Blob<TypeParam> blob(std::vector<int>{400, 500});
  FillerParameter param;
  param.set_type("gaussian");
  param.set_mean(2.0f);
  param.set_std(0.5f);
  RunFiller(param, &blob);
  const Stats s = Measure(blob);
  EXPECT_NEAR(s.mean, 2.0, 0.01);
  EXPECT_NEAR(s.std, 0.5, 0.01);
  EXPECT_EQ(s.zeros, 0);
}

// With sparse = s each element survives with probability s / shape(0).
TYPED_TEST(FillerTest, GaussianSparsity) {
  struct Case {
    int sparse;
    double kept;
  };
  // shape(0) is 100, so sparse 25 keeps 25 / 100 of the elements. The 0 case keeps none, which
  // tells it apart from -1, where nothing is dropped.
  for (const Case& c : {Case{0, 0.0}, Case{25, 0.25}, Case{100, 1.0}}) {
    Blob<TypeParam> blob(std::vector<int>{100, 2000});
    FillerParameter param;
    param.set_type("gaussian");
    param.set_sparse(c.sparse);
    RunFiller(param, &blob);
    const Stats s = Measure(blob);
    const double kept = 1.0 - static_cast<double>(s.zeros) / blob.count();
    EXPECT_NEAR(kept, c.kept, 0.01) << "sparse " << c.sparse;
  }
  Blob<TypeParam> blob(std::vector<int>{4, 5});
  FillerParameter param;
  param.set_type("gaussian");
  // Five out of shape(0) = 4 would be a probability of 1.25.
  param.set_sparse(5);
  EXPECT_DEATH(RunFiller(param, &blob), "Check failed: p <= 1");
  param.set_sparse(-2);
  EXPECT_DEATH(RunFiller(param, &blob),
               "Check failed: sparse >= -1 \\(-2 vs. -1\\)");
  // A blob without axes has no shape(0) to divide by; sparse must be at least 0 here to ask for
  // it.
  Blob<TypeParam> scalar(std::vector<int>{});
  param.set_sparse(0);
  EXPECT_DEATH(RunFiller(param, &scalar),
               "Check failed: blob->num_axes\\(\\) >= 1 \\(0 vs. 1\\)");
}

TYPED_TEST(FillerTest, PositiveUnitballRefusesABlobWithoutItems) {
  Blob<TypeParam> blob(std::vector<int>{2, 3});
  blob.Reshape(std::vector<int>{0, 3});
  FillerParameter param;
  param.set_type("positive_unitball");
  EXPECT_DEATH(RunFiller(param, &blob), "Check failed: dim ");
}

TYPED_TEST(FillerTest, PositiveUnitballItemsSumToOne) {
  for (const std::vector<int>& shape :
       {std::vector<int>{2, 3}, std::vector<int>{50, 4, 5, 6}}) {
    Blob<TypeParam> blob(shape);
    FillerParameter param;
    param.set_type("positive_unitball");
    RunFiller(param, &blob);
    // Elements per item: 6000 / 50 = 120 for the four-axis shape. Item n starts at n * dim.
    const int dim = blob.count() / blob.num();
    for (int n = 0; n < blob.num(); ++n) {
      double sum = 0;
      for (int j = 0; j < dim; ++j) {
        const TypeParam v = blob.cpu_data()[n * dim + j];
        EXPECT_GE(v, 0);
        sum += v;
      }
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
}

// n by variance norm: the fan-in, the fan-out or their mean. Xavier draws on
// [-sqrt(3 / n), sqrt(3 / n)] (variance 1 / n), msra with std sqrt(2 / n).
struct FanCase {
  std::vector<int> shape;
  FillerParameter::VarianceNorm norm;
  // Fan-in is count / shape[0] and fan-out is count / shape[1]. For {256, 32, 5, 5} with 204800
  // elements these are 800 and 6400, with mean 3600.
  double n;
};

const std::vector<FanCase>& FanCases() {
  static const std::vector<FanCase> cases{
      {{1000, 20}, FillerParameter::FAN_IN, 20},
      {{1000, 20}, FillerParameter::FAN_OUT, 1000},
      {{1000, 20}, FillerParameter::AVERAGE, 510},
      {{64, 3, 3, 3}, FillerParameter::FAN_OUT, 576},
      {{256, 32, 5, 5}, FillerParameter::FAN_IN, 800},
      {{256, 32, 5, 5}, FillerParameter::AVERAGE, (800 + 6400) / 2},
  };
  return cases;
}

// Tolerances are five standard errors of the estimates for the blob's count.
TYPED_TEST(FillerTest, XavierStatistics) {
  for (const FanCase& c : FanCases()) {
    Blob<TypeParam> blob(c.shape);
    FillerParameter param;
    param.set_type("xavier");
    param.set_variance_norm(c.norm);
    RunFiller(param, &blob);
    const Stats s = Measure(blob);
    const double scale = std::sqrt(3.0 / c.n);
    const double std = std::sqrt(1.0 / c.n);
    // For {1000, 20} by fan-in, std is sqrt(1 / 20) = 0.2236 and the tolerance 5 * 0.2236 /
    // sqrt(20000), about 0.0079.
    const double tolerance = 5 * std / std::sqrt(blob.count());
    // The small relative slack allows for rounding of the limits in float.
    EXPECT_GE(s.min, -scale * (1 + 1e-6)) << blob.shape_string();
    EXPECT_LE(s.max, scale * (1 + 1e-6)) << blob.shape_string();
    // The extremes must also come within 1% of the limits; otherwise a range drawn too narrow
    // could pass the two checks above.
    EXPECT_GT(s.max, scale * 0.99) << blob.shape_string();
    EXPECT_LT(s.min, -scale * 0.99) << blob.shape_string();
    EXPECT_NEAR(s.mean, 0.0, tolerance) << blob.shape_string();
    EXPECT_NEAR(s.std, std, tolerance) << blob.shape_string();
  }
}

TYPED_TEST(FillerTest, MSRAStatistics) {
  for (const FanCase& c : FanCases()) {
    Blob<TypeParam> blob(c.shape);
    FillerParameter param;
    param.set_type("msra");
    param.set_variance_norm(c.norm);
    RunFiller(param, &blob);
    const Stats s = Measure(blob);
    // A fan of 800 gives sqrt(2 / 800) = 0.05. Normal draws have no bounds, so extremes are not
    // checked.
    const double std = std::sqrt(2.0 / c.n);
    const double tolerance = 5 * std / std::sqrt(blob.count());
    EXPECT_NEAR(s.mean, 0.0, tolerance) << blob.shape_string();
    EXPECT_NEAR(s.std, std, tolerance) << blob.shape_string();
  }
}

// ---- Bilinear
// -------------------------------------------------------------------------

// Each plane holds the outer product of the per-axis factors 1 - |x / f - c|.
TYPED_TEST(FillerTest, BilinearTable) {
  struct Case {
    int size;
    std::vector<double> factors;
  };
  // Size 4 follows from f = 2 and c = 0.75: x = 0 gives 1 - 0.75 = 0.25 and x = 1 gives 1 - 0.25 =
  // 0.75. Size 3 has the same f and c but stops one earlier, so its row is not symmetric.
  const std::vector<Case> cases{
      {4, {0.25, 0.75, 0.75, 0.25}},
      {5, {1.0 / 3, 2.0 / 3, 1, 2.0 / 3, 1.0 / 3}},
      {3, {0.25, 0.75, 0.75}},
      {1, {1}},
  };
  for (const Case& c : cases) {
    Blob<TypeParam> blob(2, 3, c.size, c.size);
    FillerParameter param;
    param.set_type("bilinear");
    RunFiller(param, &blob);
    for (int plane = 0; plane < 6; ++plane) {
      for (int y = 0; y < c.size; ++y) {
        for (int x = 0; x < c.size; ++x) {
          // The 2 * 3 planes lie one after another, so one index runs over both leading axes. With
          // size 4, plane 1, y 2 and x 3 the element is (4 + 2) * 4 + 3 = 27.
          const TypeParam v =
              blob.cpu_data()[(plane * c.size + y) * c.size + x];
          EXPECT_NEAR(v, c.factors[y] * c.factors[x], 1e-6)
              << "size " << c.size << " at " << y << ", " << x;
        }
      }
    }
  }
}

TYPED_TEST(FillerTest, BilinearShapeChecks) {
  FillerParameter param;
  param.set_type("bilinear");
  Blob<TypeParam> oblong(1, 1, 4, 3);
  for (int i = 0; i < oblong.count(); ++i) oblong.mutable_cpu_data()[i] = 7;
  EXPECT_DEATH(RunFiller(param, &oblong),
               "Check failed: blob->width\\(\\) == blob->height\\(\\) "
               "\\(3 vs. 4\\) Filter must be square");
  EXPECT_EQ(Measure(oblong).min, 7.0);
  Blob<TypeParam> three_axes(std::vector<int>{1, 4, 4});
  EXPECT_DEATH(
      RunFiller(param, &three_axes),
      "Check failed: blob->num_axes\\(\\) == 4 \\(3 vs. 4\\) Blob must "
      "be 4 dim.");
}

// ---- Refusals
// ---------------------------------------------------------------------------

TYPED_TEST(FillerTest, UnknownNamesAreRefused) {
  FillerParameter param;
  // Names are matched with their case: "gaussian" is known, "Gaussian" is not.
  param.set_type("Gaussian");
  EXPECT_DEATH(GetFiller<TypeParam>(param),
               "Check failed: false Unknown filler name: Gaussian");
}

// Only the gaussian filler knows sparsity; the others refuse it, after
// filling.
TYPED_TEST(FillerTest, SparsityIsRefused) {
  for (const char* type : {"constant", "uniform", "positive_unitball", "xavier",
                           "msra", "bilinear"}) {
    // Four axes and square planes satisfy the bilinear filler's shape checks, so the sparsity
    // check is the one that fails.
    Blob<TypeParam> blob(2, 2, 3, 3);
    FillerParameter param;
    param.set_type(type);
    param.set_sparse(5);
    EXPECT_DEATH(RunFiller(param, &blob),
                 "Check failed: this->filler_param_.sparse\\(\\) == -1 "
                 "\\(5 vs. -1\\) Sparsity not supported by this Filler.")
        << type;
  }
  Blob<TypeParam> blob(std::vector<int>{6});
  FillerParameter param;
  param.set_type("constant");
  param.set_value(3);
  param.set_sparse(5);
  {
    // Makes the failed check throw in this process. After a death test the filled values would be
    // lost with the child, and the loop below could not see them.
    ScopedThrowingChecks throwing;
    EXPECT_THROW(RunFiller(param, &blob), CheckError);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(blob.cpu_data()[i], TypeParam(3));
}

TYPED_TEST(FillerTest, EmptyBlobsAreRefused) {
  // Buffers from an earlier shape, but no element now.
  Blob<TypeParam> blob(std::vector<int>{4});
  blob.Reshape(std::vector<int>{0, 4});
  // With no type set this is the constant filler, whose check names count where the others name
  // blob->count().
  FillerParameter param;
  EXPECT_DEATH(RunFiller(param, &blob), "Check failed: count ");
  for (const char* type : {"uniform", "gaussian", "xavier", "msra"}) {
    param.set_type(type);
    EXPECT_DEATH(RunFiller(param, &blob), "Check failed: blob->count\\(\\) ")
        << type;
  }
  // Xavier needs the fans, which it reads through the legacy accessors; those refuse a fifth axis.
  Blob<TypeParam> five(std::vector<int>{1, 1, 1, 1, 2});
  param.set_type("xavier");
  EXPECT_DEATH(RunFiller(param, &five),
               "Cannot use legacy accessors on Blobs with > 4 axes.");
}

}  // namespace
}  // namespace kessra
