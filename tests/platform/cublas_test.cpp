// cuBLAS on the host: column-major results against hand-computed values, a
// plain reference loop and direct CBLAS calls; pointer modes; handles and
// argument errors.
#include "kessra_host/cublas.hpp"

#include <cblas.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "kessra_host/control.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "support/host_device.hpp"

namespace kessra_host {
namespace {

// Gives each test a fresh handle, made on the device that is current after the base fixture's
// SetUp. A test that changes the pointer mode or the stream therefore cannot affect the next one.
class CublasTest : public HostDeviceTest {
 protected:
  void SetUp() override {
    HostDeviceTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with the null
    // handle.
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasCreate_v2(&handle_));
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the handle goes before the base fixture cleans up. EXPECT rather
    // than ASSERT lets the base TearDown run even when destroying the handle fails.
    EXPECT_EQ(CUBLAS_STATUS_SUCCESS, cublasDestroy_v2(handle_));
    HostDeviceTest::TearDown();
  }
  cublasHandle_t handle_ = nullptr;
};

template <typename T>
class CublasTypedTest : public CublasTest {};
using FloatTypes = ::testing::Types<float, double>;
// Each TYPED_TEST below runs once with float and once with double. The fixture is a template
// there, which is why the tests write this->handle_ and not handle_.
TYPED_TEST_SUITE(CublasTypedTest, FloatTypes);

// The overloads from here to copy let a typed test use one name for the S and D routines; the
// pointer type picks the routine. Scalars are passed as pointers because the handle's pointer mode
// decides which memory they are read from.
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta,
                    cublasOperation_t tb, int m, int n, int k,
                    const float* alpha, const float* A, int lda, const float* B,
                    int ldb, const float* beta, float* C, int ldc) {
  return cublasSgemm(h, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta,
                    cublasOperation_t tb, int m, int n, int k,
                    const double* alpha, const double* A, int lda,
                    const double* B, int ldb, const double* beta, double* C,
                    int ldc) {
  return cublasDgemm(h, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
// m and n are the size of A as stored, whatever the operation. So x has n entries and y has m for
// CUBLAS_OP_N, and the other way round for the transposes.
cublasStatus_t gemv(cublasHandle_t h, cublasOperation_t t, int m, int n,
                    const float* alpha, const float* A, int lda, const float* x,
                    int incx, const float* beta, float* y, int incy) {
  return cublasSgemv(h, t, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
cublasStatus_t gemv(cublasHandle_t h, cublasOperation_t t, int m, int n,
                    const double* alpha, const double* A, int lda,
                    const double* x, int incx, const double* beta, double* y,
                    int incy) {
  return cublasDgemv(h, t, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
// r receives the result in host or device memory, depending on the handle's pointer mode; passing
// a pointer of the wrong kind is an error that the tests below provoke.
cublasStatus_t dot(cublasHandle_t h, int n, const float* x, int incx,
                   const float* y, int incy, float* r) {
  return cublasSdot(h, n, x, incx, y, incy, r);
}
cublasStatus_t dot(cublasHandle_t h, int n, const double* x, int incx,
                   const double* y, int incy, double* r) {
  return cublasDdot(h, n, x, incx, y, incy, r);
}
cublasStatus_t asum(cublasHandle_t h, int n, const float* x, int incx,
                    float* r) {
  return cublasSasum(h, n, x, incx, r);
}
cublasStatus_t asum(cublasHandle_t h, int n, const double* x, int incx,
                    double* r) {
  return cublasDasum(h, n, x, incx, r);
}
cublasStatus_t axpy(cublasHandle_t h, int n, const float* a, const float* x,
                    int incx, float* y, int incy) {
  return cublasSaxpy(h, n, a, x, incx, y, incy);
}
cublasStatus_t axpy(cublasHandle_t h, int n, const double* a, const double* x,
                    int incx, double* y, int incy) {
  return cublasDaxpy(h, n, a, x, incx, y, incy);
}
cublasStatus_t scal(cublasHandle_t h, int n, const float* a, float* x,
                    int incx) {
  return cublasSscal(h, n, a, x, incx);
}
cublasStatus_t scal(cublasHandle_t h, int n, const double* a, double* x,
                    int incx) {
  return cublasDscal(h, n, a, x, incx);
}
cublasStatus_t copy(cublasHandle_t h, int n, const float* x, int incx, float* y,
                    int incy) {
  return cublasScopy(h, n, x, incx, y, incy);
}
cublasStatus_t copy(cublasHandle_t h, int n, const double* x, int incx,
                    double* y, int incy) {
  return cublasDcopy(h, n, x, incx, y, incy);
}

// Direct CBLAS calls on host vectors, for comparison. The order is fixed to column-major because
// cuBLAS knows no other layout, and scalars are passed by value here.
void cblas_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k,
                float alpha, const float* A, int lda, const float* B, int ldb,
                float beta, float* C, int ldc) {
  cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}
void cblas_gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k,
                double alpha, const double* A, int lda, const double* B,
                int ldb, double beta, double* C, int ldc) {
  cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C,
              ldc);
}
float cblas_dot(int n, const float* x, int incx, const float* y, int incy) {
  return cblas_sdot(n, x, incx, y, incy);
}
double cblas_dot(int n, const double* x, int incx, const double* y, int incy) {
  return cblas_ddot(n, x, incx, y, incy);
}

// Small integers keep every sum exact, so results compare with ==.
template <typename T>
std::vector<T> integers(std::size_t n, int seed) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The values lie between -5 and 5 and repeat every 11 elements; seed 1 begins -2, 5, 1. The
    // inner cast to int must come before the subtraction, because the remainder is unsigned and 3
    // - 5 would wrap round.
    v[i] = static_cast<T>(static_cast<int>((i * 7 + seed * 3) % 11) - 5);
  }
  return v;
}

// Column-major storage of a rows x cols matrix given row by row, with
// leading dimension ld; the padding rows hold `pad`.
template <typename T>
std::vector<T> column_major(const std::vector<std::vector<T>>& rows, int ld,
                            T pad) {
  // The column count is taken from the first row, so there must be at least one row and all rows
  // must be of equal length. ld must be at least the number of rows, or columns would overlap.
  const int r = static_cast<int>(rows.size());
  const int c = static_cast<int>(rows[0].size());
  std::vector<T> out(static_cast<std::size_t>(ld) * c, pad);
  for (int i = 0; i < r; ++i) {
    // Columns lie ld elements apart. The rows {1, 2, 3} and {4, 5, 6} with ld 3 become 1, 4, pad,
    // 2, 5, pad, 3, 6, pad.
    for (int j = 0; j < c; ++j) out[j * ld + i] = rows[i][j];
  }
  return out;
}

// Used to store an operand the way a transposing call expects it, so that op() of the stored
// matrix gives the wanted one back. The input needs at least one row, as m[0] sets the size of the
// result.
template <typename T>
std::vector<std::vector<T>> transposed(const std::vector<std::vector<T>>& m) {
  std::vector<std::vector<T>> t(m[0].size(), std::vector<T>(m.size()));
  for (std::size_t i = 0; i < m.size(); ++i) {
    for (std::size_t j = 0; j < m[0].size(); ++j) t[j][i] = m[i][j];
  }
  return t;
}

// The definition: C = alpha op(A) op(B) + beta C, column-major.
template <typename T>
void reference_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                    int k, T alpha, const std::vector<T>& A, int lda,
                    const std::vector<T>& B, int ldb, T beta, std::vector<T>* C,
                    int ldc) {
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      T sum = 0;
      for (int p = 0; p < k; ++p) {
        // Element (i, p) of op(A) sits in column p, row i when A is used as it stands, and in
        // column i, row p when it is transposed. Every operation other than CUBLAS_OP_N counts as
        // a transpose, which is right for real numbers, where the conjugate changes nothing.
        const T a = ta == CUBLAS_OP_N ? A[p * lda + i] : A[i * lda + p];
        const T b = tb == CUBLAS_OP_N ? B[j * ldb + p] : B[p * ldb + j];
        sum += a * b;
      }
      (*C)[j * ldc + i] = alpha * sum + beta * (*C)[j * ldc + i];
    }
  }
}

const char* op_name(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? "N" : op == CUBLAS_OP_T ? "T" : "C";
}

TYPED_TEST(CublasTypedTest, GemmMatchesHandComputedProductsForEveryTranspose) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // op(A) = [1 2 3; 4 5 6], op(B) = [7 8; 9 10; 11 12]; op(A) op(B) is
  // [58 64; 139 154].
  const std::vector<std::vector<T>> a = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<std::vector<T>> b = {{7, 8}, {9, 10}, {11, 12}};
  // The padding value must not occur in c0, because the loop that plants NaN tells padding from
  // matrix entries by comparing with it.
  const T pad = -7;
  const std::vector<std::vector<T>> c0 = {{1, 2}, {3, 4}};
  struct Case {
    cublasOperation_t ta;
    cublasOperation_t tb;
    T alpha;
    T beta;
    bool c_is_nan;
    std::vector<std::vector<T>> expected;
  };
  // The first five rows reach the same product through different storage. With alpha 2 and beta -1
  // each entry is twice the product minus the old C: 2 * 58 - 1 = 115, 2 * 64 - 2 = 126, 2 * 139 -
  // 3 = 275 and 2 * 154 - 4 = 304. Alpha 0 with beta 1 must give C back unchanged.
  const std::vector<Case> cases = {
      {CUBLAS_OP_N, CUBLAS_OP_N, 1, 0, false, {{58, 64}, {139, 154}}},
      {CUBLAS_OP_T, CUBLAS_OP_N, 1, 0, false, {{58, 64}, {139, 154}}},
      {CUBLAS_OP_N, CUBLAS_OP_T, 1, 0, false, {{58, 64}, {139, 154}}},
      {CUBLAS_OP_T, CUBLAS_OP_T, 1, 0, false, {{58, 64}, {139, 154}}},
      {CUBLAS_OP_C, CUBLAS_OP_C, 1, 0, false, {{58, 64}, {139, 154}}},
      {CUBLAS_OP_N, CUBLAS_OP_N, 2, -1, false, {{115, 126}, {275, 304}}},
      {CUBLAS_OP_T, CUBLAS_OP_T, 2, -1, false, {{115, 126}, {275, 304}}},
      // With beta 0 the old C is not read: NaN there does not spread.
      {CUBLAS_OP_N, CUBLAS_OP_T, 1, 0, true, {{58, 64}, {139, 154}}},
      {CUBLAS_OP_N, CUBLAS_OP_N, 0, 1, false, {{1, 2}, {3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << op_name(c.ta) << op_name(c.tb) << " alpha " << c.alpha
                 << " beta " << c.beta);
    // Leading dimensions larger than the stored rows; the padding is NaN so
    // that reading it would show.
    const auto stored_a = c.ta == CUBLAS_OP_N ? a : transposed(a);
    const auto stored_b = c.tb == CUBLAS_OP_N ? b : transposed(b);
    // The leading dimension follows the stored rows, not those of op(A): A has 2 rows as it
    // stands, giving lda 3, and 3 rows when stored transposed, giving lda 4.
    const int lda = static_cast<int>(stored_a.size()) + 1;
    const int ldb = static_cast<int>(stored_b.size()) + 2;
    const int ldc = 3;
    DeviceArray<T> A(column_major(stored_a, lda, nan));
    DeviceArray<T> B(column_major(stored_b, ldb, nan));
    std::vector<T> c_init = column_major(c0, ldc, pad);
    if (c.c_is_nan) {
      // The padding keeps its number while the entries become NaN. NaN does not equal itself, so
      // NaN left in the padding would make the comparison of the whole array fail.
      for (T& v : c_init) v = v == pad ? pad : nan;
    }
    DeviceArray<T> C(c_init);
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              gemm(this->handle_, c.ta, c.tb, 2, 2, 3, &c.alpha, A.get(), lda,
                   B.get(), ldb, &c.beta, C.get(), ldc));
    // Compares the full storage, padding row included, so a write below the two rows of C shows up
    // as well.
    EXPECT_EQ(column_major(c.expected, ldc, pad), C.values());
  }
}

TYPED_TEST(CublasTypedTest,
           GemmOfNonSquareMatricesMatchesCblasAndTheDefinition) {
  using T = TypeParam;
  const int m = 3;
  const int n = 5;
  const int k = 4;
  // Both factors are exact in binary. Each sum has four products of at most 25 in size, so the
  // results are small multiples of 0.5 and can be compared with == in float too.
  const T alpha = 1.5;
  const T beta = 0.5;
  const cublasOperation_t ops[] = {CUBLAS_OP_N, CUBLAS_OP_T};
  for (cublasOperation_t ta : ops) {
    for (cublasOperation_t tb : ops) {
      SCOPED_TRACE(testing::Message() << op_name(ta) << op_name(tb));
      // All three dimensions differ, so mixing up m, n and k shows. A is stored with m = 3 rows
      // for CUBLAS_OP_N, giving lda 5, and with k = 4 rows for the transpose, giving lda 6; the
      // column count in the allocation swaps accordingly.
      const int lda = (ta == CUBLAS_OP_N ? m : k) + 2;
      const int ldb = (tb == CUBLAS_OP_N ? k : n) + 1;
      const int ldc = m + 3;
      const std::vector<T> a = integers<T>(
          static_cast<std::size_t>(lda) * (ta == CUBLAS_OP_N ? k : m), 1);
      const std::vector<T> b = integers<T>(
          static_cast<std::size_t>(ldb) * (tb == CUBLAS_OP_N ? n : k), 2);
      const std::vector<T> c =
          integers<T>(static_cast<std::size_t>(ldc) * n, 3);
      DeviceArray<T> A(a);
      DeviceArray<T> B(b);
      DeviceArray<T> C(c);
      ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
                gemm(this->handle_, ta, tb, m, n, k, &alpha, A.get(), lda,
                     B.get(), ldb, &beta, C.get(), ldc));
      // Both references update C in place, so each starts from its own copy of the initial values.
      // The gaps between columns stay as they were and are compared too.
      std::vector<T> expected = c;
      reference_gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, &expected,
                     ldc);
      std::vector<T> direct = c;
      cblas_gemm(ta == CUBLAS_OP_N ? CblasNoTrans : CblasTrans,
                 tb == CUBLAS_OP_N ? CblasNoTrans : CblasTrans, m, n, k, alpha,
                 a.data(), lda, b.data(), ldb, beta, direct.data(), ldc);
      EXPECT_EQ(expected, C.values());
      EXPECT_EQ(direct, C.values());
    }
  }
}

TYPED_TEST(CublasTypedTest, RowMajorProductThroughSwappedOperands) {
  using T = TypeParam;
  // Row-major A (2x3) times row-major B (3x2) is the column-major product
  // B^T-as-stored times A^T-as-stored: gemm(N, N, n=2, m=2, k=3, B, A).
  const std::vector<T> a = {1, 2, 3, 4, 5, 6};
  const std::vector<T> b = {7, 8, 9, 10, 11, 12};
  DeviceArray<T> A(a);
  DeviceArray<T> B(b);
  DeviceArray<T> C(std::vector<T>(4, 0));
  const T one = 1;
  const T zero = 0;
  // Row-major B, read by columns with leading dimension 2, is B transposed, and A with leading
  // dimension 3 is A transposed. Their product is the transpose of A B, which in column-major
  // order is A B row by row. The first element is 7 * 1 + 9 * 2 + 11 * 3 = 58.
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
            gemm(this->handle_, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 3, &one,
                 B.get(), 2, A.get(), 3, &zero, C.get(), 2));
  EXPECT_EQ((std::vector<T>{58, 64, 139, 154}), C.values());
}

TYPED_TEST(CublasTypedTest, GemvMatchesTheDefinitionForEachOperation) {
  using T = TypeParam;
  const int m = 4;
  const int n = 3;
  // Two more than the four rows of A, so a routine that took m for the column distance would read
  // the wrong elements.
  const int lda = 6;
  const std::vector<T> a = integers<T>(lda * n, 4);
  const T alpha = 2;
  const T beta = -0.5;
  struct Case {
    cublasOperation_t op;
    int incx;
    int incy;
  };
  const Case cases[] = {{CUBLAS_OP_N, 1, 1},
                        {CUBLAS_OP_T, 1, 1},
                        {CUBLAS_OP_C, 1, 1},
                        {CUBLAS_OP_N, 2, 3},
                        {CUBLAS_OP_T, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << op_name(c.op) << " " << c.incx << " " << c.incy);
    const int x_length = c.op == CUBLAS_OP_N ? n : m;
    const int y_length = c.op == CUBLAS_OP_N ? m : n;
    // Just long enough for the last element: four entries at stride 3 need 3 * 3 + 1 = 10. An
    // access one stride further would leave the vector.
    const std::vector<T> x = integers<T>((x_length - 1) * c.incx + 1, 5);
    const std::vector<T> y = integers<T>((y_length - 1) * c.incy + 1, 6);
    // Starts as a copy of y, so the elements that the stride skips are expected to stay unchanged.
    std::vector<T> expected = y;
    for (int i = 0; i < y_length; ++i) {
      T sum = 0;
      for (int j = 0; j < x_length; ++j) {
        // For the transposes the sum runs down column i of A, otherwise along row i. CUBLAS_OP_C
        // shares the transposed branch because the values are real.
        const T aij = c.op == CUBLAS_OP_N ? a[j * lda + i] : a[i * lda + j];
        sum += aij * x[j * c.incx];
      }
      expected[i * c.incy] = alpha * sum + beta * y[i * c.incy];
    }
    DeviceArray<T> A(a);
    DeviceArray<T> X(x);
    DeviceArray<T> Y(y);
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              gemv(this->handle_, c.op, m, n, &alpha, A.get(), lda, X.get(),
                   c.incx, &beta, Y.get(), c.incy));
    EXPECT_EQ(expected, Y.values());
  }
}

TYPED_TEST(CublasTypedTest, LevelOneRoutinesFollowTheirStrides) {
  using T = TypeParam;
  const std::vector<T> x = {1, -2, 3, -4, 5, -6};
  const std::vector<T> y = {10, 20, 30, 40, 50, 60};
  DeviceArray<T> X(x);
  const T alpha = 3;
  struct Case {
    const char* what;
    int n;
    int incx;
    int incy;
    std::vector<T> axpy;
    std::vector<T> scal;
    std::vector<T> copy;
  };
  // The expected values start from y and alpha 3. With stride 2, axpy reaches elements 0, 2 and 4:
  // 10 + 3 = 13, 30 + 9 = 39 and 50 + 15 = 65. With incy -1, x[0] meets y[2] and x[2] meets y[0],
  // which gives 30 + 3 = 33 and 10 + 9 = 19. An n of 0 must leave y alone.
  const std::vector<Case> cases = {
      {"unit",
       3,
       1,
       1,
       {13, 14, 39, 40, 50, 60},
       {30, 60, 90, 40, 50, 60},
       {1, -2, 3, 40, 50, 60}},
      {"strided",
       3,
       2,
       2,
       {13, 20, 39, 40, 65, 60},
       {30, 20, 90, 40, 150, 60},
       {1, 20, 3, 40, 5, 60}},
      // A negative stride walks the vector from its far end.
      {"reversed y",
       3,
       1,
       -1,
       {19, 14, 33, 40, 50, 60},
       {30, 60, 90, 40, 50, 60},
       {3, -2, 1, 40, 50, 60}},
      {"empty", 0, 1, 1, y, y, y},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceArray<T> Y(y);
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS, axpy(this->handle_, c.n, &alpha, X.get(),
                                          c.incx, Y.get(), c.incy));
    EXPECT_EQ(c.axpy, Y.values());
    // Each routine writes into Y, so it is refilled before the next one; otherwise scal would
    // start from the output of axpy.
    Y.set(y);
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              scal(this->handle_, c.n, &alpha, Y.get(), std::abs(c.incy)));
    // The call above takes the absolute value of incy because scal works on a single vector, with
    // no second one to run against. The reversed case therefore expects the same result as the
    // unit case.
    EXPECT_EQ(c.scal, Y.values());
    Y.set(y);
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              copy(this->handle_, c.n, X.get(), c.incx, Y.get(), c.incy));
    EXPECT_EQ(c.copy, Y.values());
  }
}

TYPED_TEST(CublasTypedTest,
           DotAndAsumMatchCblasAndWriteWhereThePointerModeSays) {
  using T = TypeParam;
  const std::vector<T> x = integers<T>(9, 7);
  const std::vector<T> y = integers<T>(9, 8);
  DeviceArray<T> X(x);
  DeviceArray<T> Y(y);
  struct Case {
    int n;
    int incx;
    int incy;
  };
  // Each case stays within nine elements. In the third, y is read at 8, 4 and 0, and 2 * 4 + 1 = 9
  // fills the vector exactly, while x is read at 0, 3 and 6. The last case covers an empty vector,
  // for which both results must be 0.
  const Case cases[] = {{9, 1, 1}, {4, 2, 2}, {3, 3, -4}, {0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.incx << " " << c.incy);
    T expected_asum = 0;
    for (int i = 0; i < c.n; ++i) expected_asum += std::abs(x[i * c.incx]);
    const T expected_dot =
        c.n > 0 ? cblas_dot(c.n, x.data(), c.incx, y.data(), c.incy) : 0;

    // Starts at -1, a value that an empty vector must replace by 0, so a routine that returned
    // early without writing its result would be noticed.
    T host_result = -1;
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS, dot(this->handle_, c.n, X.get(), c.incx,
                                         Y.get(), c.incy, &host_result));
    EXPECT_EQ(expected_dot, host_result);
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              asum(this->handle_, c.n, X.get(), c.incx, &host_result));
    EXPECT_EQ(expected_asum, host_result);

    DeviceArray<T> device_result(std::vector<T>{-1});
    // From here until the mode is set back, results go to device memory. The input vectors are the
    // same, so both modes must give equal numbers.
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_DEVICE));
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS, dot(this->handle_, c.n, X.get(), c.incx,
                                         Y.get(), c.incy, device_result.get()));
    EXPECT_EQ(std::vector<T>{expected_dot}, device_result.values());
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              asum(this->handle_, c.n, X.get(), c.incx, device_result.get()));
    EXPECT_EQ(std::vector<T>{expected_asum}, device_result.values());
    // The pointer mode is kept in the handle and outlasts the call, so it has to go back to host
    // before the next case passes the address of host_result.
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_HOST));
  }
}

TYPED_TEST(CublasTypedTest, ScalarsAreReadFromTheMemoryThePointerModeNames) {
  using T = TypeParam;
  const std::vector<T> a = {1, 2, 3, 4};
  const std::vector<T> expected = {7, 10, 15,
                                   22};  // [1 3; 2 4]^2, column-major
  DeviceArray<T> A(a);
  DeviceArray<T> C(std::vector<T>(4, 0));
  // The same two scalars, 1 for alpha and 0 for beta, exist in device and in host memory. The
  // cases can then mix them freely, and what changes is where a pointer leads, not the number
  // behind it.
  DeviceArray<T> device_scalars(std::vector<T>{1, 0});
  const T host_scalars[2] = {1, 0};
  const T* device_one = device_scalars.get();
  const T* device_zero = device_scalars.get() + 1;
  struct Case {
    cublasPointerMode_t mode;
    const T* alpha;
    const T* beta;
    cublasStatus_t expected;
  };
  // The two mistakes give different errors. In host mode a device pointer or a null is an invalid
  // value; in device mode a host pointer ends as a failed execution. In the fourth case alpha is
  // right and beta alone is wrong, so both scalars have to be checked.
  const Case cases[] = {
      {CUBLAS_POINTER_MODE_HOST, &host_scalars[0], &host_scalars[1],
       CUBLAS_STATUS_SUCCESS},
      {CUBLAS_POINTER_MODE_DEVICE, device_one, device_zero,
       CUBLAS_STATUS_SUCCESS},
      {CUBLAS_POINTER_MODE_HOST, device_one, &host_scalars[1],
       CUBLAS_STATUS_INVALID_VALUE},
      {CUBLAS_POINTER_MODE_DEVICE, device_one, &host_scalars[1],
       CUBLAS_STATUS_EXECUTION_FAILED},
      {CUBLAS_POINTER_MODE_HOST, nullptr, &host_scalars[1],
       CUBLAS_STATUS_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.mode << " " << c.alpha << " " << c.beta);
    // C is cleared for each case, so a refused call must leave four zeros and cannot pass on the
    // product of an earlier case.
    C.set(std::vector<T>(4, 0));
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              cublasSetPointerMode(this->handle_, c.mode));
    cublasPointerMode_t mode;
    ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
              cublasGetPointerMode(this->handle_, &mode));
    EXPECT_EQ(c.mode, mode);
    EXPECT_EQ(c.expected,
              gemm(this->handle_, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, c.alpha,
                   A.get(), 2, A.get(), 2, c.beta, C.get(), 2));
    EXPECT_EQ(
        c.expected == CUBLAS_STATUS_SUCCESS ? expected : std::vector<T>(4, 0),
        C.values());
  }
  // The result pointer follows the same rule as the scalars: a host address in device mode fails
  // in execution, while a device address or a null in host mode is an invalid value.
  T host_result = 0;
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
            cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_DEVICE));
  EXPECT_EQ(CUBLAS_STATUS_EXECUTION_FAILED,
            asum(this->handle_, 4, A.get(), 1, &host_result));
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
            cublasSetPointerMode(this->handle_, CUBLAS_POINTER_MODE_HOST));
  DeviceArray<T> device_result(std::vector<T>{0});
  EXPECT_EQ(CUBLAS_STATUS_INVALID_VALUE,
            asum(this->handle_, 4, A.get(), 1, device_result.get()));
  EXPECT_EQ(
      CUBLAS_STATUS_INVALID_VALUE,
      dot(this->handle_, 4, A.get(), 1, A.get(), 1, static_cast<T*>(nullptr)));
  // CUBLAS_POINTER_MODE_HOST is 0 and CUBLAS_POINTER_MODE_DEVICE is 1, so 2 is the first value
  // that names no mode.
  EXPECT_EQ(
      CUBLAS_STATUS_INVALID_VALUE,
      cublasSetPointerMode(this->handle_, static_cast<cublasPointerMode_t>(2)));
}

TEST_F(CublasTest, GemmArgumentsAreCheckedAsTheLibraryChecksThem) {
  // Sixteen elements hold a 4 x 4 matrix with leading dimension 4 and nothing more, so the first
  // case fits exactly and a larger ldc runs over the end. C is filled with 5 so that an unwanted
  // write is visible.
  DeviceArray<float> A(std::vector<float>(16, 1));
  DeviceArray<float> B(std::vector<float>(16, 1));
  DeviceArray<float> C(std::vector<float>(16, 5));
  float host_matrix[16] = {};
  const float one = 1;
  const auto N = CUBLAS_OP_N;
  const auto T = CUBLAS_OP_T;
  struct Case {
    const char* what;
    cublasOperation_t ta;
    int m, n, k;
    const float* a;
    int lda;
    int ldb;
    int ldc;
    cublasStatus_t expected;
  };
  // Bad sizes, leading dimensions and operations are invalid values; memory the device cannot use
  // fails in execution. With ldc 5 the arguments are consistent, but the last column ends at 3 * 5
  // + 4 = 19 elements, beyond the 16 of C. A leading dimension must be at least 1 even for an
  // empty matrix, hence the case with lda 0. An m of 0 with valid dimensions succeeds.
  const Case cases[] = {
      {"fits", N, 4, 4, 4, A.get(), 4, 4, 4, CUBLAS_STATUS_SUCCESS},
      {"bad operation", static_cast<cublasOperation_t>(3), 2, 2, 2, A.get(), 2,
       2, 2, CUBLAS_STATUS_INVALID_VALUE},
      {"negative m", N, -1, 2, 2, A.get(), 2, 2, 2,
       CUBLAS_STATUS_INVALID_VALUE},
      {"negative k", N, 2, 2, -1, A.get(), 2, 2, 2,
       CUBLAS_STATUS_INVALID_VALUE},
      {"lda below m", N, 3, 2, 2, A.get(), 2, 2, 3,
       CUBLAS_STATUS_INVALID_VALUE},
      {"lda below k when transposed", T, 2, 2, 3, A.get(), 2, 3, 2,
       CUBLAS_STATUS_INVALID_VALUE},
      {"ldb below k", N, 2, 2, 3, A.get(), 2, 2, 2,
       CUBLAS_STATUS_INVALID_VALUE},
      {"ldc below m", N, 3, 2, 2, A.get(), 3, 2, 2,
       CUBLAS_STATUS_INVALID_VALUE},
      {"zero lda for empty k", N, 0, 2, 0, A.get(), 0, 1, 1,
       CUBLAS_STATUS_INVALID_VALUE},
      {"A in host memory", N, 2, 2, 2, host_matrix, 2, 2, 2,
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"C past its allocation", N, 4, 4, 4, A.get(), 4, 4, 5,
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"nothing to compute", N, 0, 4, 4, A.get(), 4, 4, 1,
       CUBLAS_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    C.set(std::vector<float>(16, 5));
    const float zero = 0;
    EXPECT_EQ(c.expected,
              cublasSgemm(handle_, c.ta, N, c.m, c.n, c.k, &one, c.a, c.lda,
                          B.get(), c.ldb, &zero, C.get(), c.ldc));
    // A refused call and one with no rows must both leave C as it was. The case that fits is
    // checked for its status alone.
    if (c.expected != CUBLAS_STATUS_SUCCESS || c.m == 0) {
      EXPECT_EQ(std::vector<float>(16, 5), C.values());
    }
  }
  // k = 0 leaves C = beta C.
  const float half = 0.5f;
  // C still holds 5 from the last case above, which computed nothing, so the result is 0.5 * 5 =
  // 2.5. An ldb of 1 is enough because B has no rows when k is 0.
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS,
            cublasSgemm(handle_, N, N, 4, 4, 0, &one, A.get(), 4, B.get(), 1,
                        &half, C.get(), 4));
  EXPECT_EQ(std::vector<float>(16, 2.5f), C.values());
}

TEST_F(CublasTest, OtherRoutinesCheckTheirArguments) {
  DeviceArray<double> x(std::vector<double>(8, 1));
  double host_vector[8] = {};
  const double one = 1;
  double result = 0;
  struct Case {
    const char* what;
    cublasStatus_t status;
    cublasStatus_t expected;
  };
  // The calls run while this table is being built, in the order written, and the loop below just
  // compares the stored statuses. Each of them is expected to fail, so x can serve as several
  // arguments at once. The axpy past the end needs 4 * 2 + 1 = 9 elements of the 8 in x.
  const Case cases[] = {
      {"gemv zero incx",
       cublasDgemv(handle_, CUBLAS_OP_N, 2, 2, &one, x.get(), 2, x.get(), 0,
                   &one, x.get(), 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"gemv lda below m",
       cublasDgemv(handle_, CUBLAS_OP_N, 3, 2, &one, x.get(), 2, x.get(), 1,
                   &one, x.get(), 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"gemv negative n",
       cublasDgemv(handle_, CUBLAS_OP_T, 2, -2, &one, x.get(), 2, x.get(), 1,
                   &one, x.get(), 1),
       CUBLAS_STATUS_INVALID_VALUE},
      {"gemv host y",
       cublasDgemv(handle_, CUBLAS_OP_N, 2, 2, &one, x.get(), 2, x.get(), 1,
                   &one, host_vector, 1),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"axpy host x", cublasDaxpy(handle_, 4, &one, host_vector, 1, x.get(), 1),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"axpy past the end",
       cublasDaxpy(handle_, 5, &one, x.get(), 2, x.get(), 1),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"scal host x", cublasDscal(handle_, 4, &one, host_vector, 1),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"copy host y", cublasDcopy(handle_, 4, x.get(), 1, host_vector, 1),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"dot host x",
       cublasDdot(handle_, 4, host_vector, 1, x.get(), 1, &result),
       CUBLAS_STATUS_EXECUTION_FAILED},
      {"asum null result", cublasDasum(handle_, 4, x.get(), 1, nullptr),
       CUBLAS_STATUS_INVALID_VALUE},
      {"null handle", cublasDscal(nullptr, 4, &one, x.get(), 1),
       CUBLAS_STATUS_NOT_INITIALIZED},
  };
  // The label is printed on a mismatch, as the line number would be the same for each case.
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.status) << c.what;
}

TEST_F(CublasTest, HandlesBelongToTheirDeviceAndReachItsPeersOnlyWithAccess) {
  set_device_count(2);
  // Read after the fixture has made its own handle, so the checks below depend on the difference
  // and not on an absolute count.
  const int handles_before = live_cublas_handles();
  // A handle is tied to the device that is current when it is created, so the switch to device 1
  // has to come first. The fixture's handle stays on device 0.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  cublasHandle_t on_one;
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasCreate(&on_one));
  EXPECT_EQ(handles_before + 1, live_cublas_handles());
  EXPECT_EQ(1, cublas_handle_device(on_one));
  EXPECT_EQ(0, cublas_handle_device(handle_));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  DeviceArray<float> x(std::vector<float>{1, 2, 3});
  const float two = 2;
  // The handle's device, not the current one, decides what it reaches.
  EXPECT_EQ(CUBLAS_STATUS_EXECUTION_FAILED,
            cublasSscal(on_one, 3, &two, x.get(), 1));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  // Peer access is granted to the current device, so device 1 must be selected while it asks for
  // the memory of device 0. The second argument is a flags word that has to be 0.
  ASSERT_EQ(cudaSuccess, cudaDeviceEnablePeerAccess(0, 0));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, cublasSscal(on_one, 3, &two, x.get(), 1));
  // Doubled once, not twice: the refused call before the grant changed nothing.
  EXPECT_EQ((std::vector<float>{2, 4, 6}), x.values());

  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasSetStream(handle_, stream));
  cudaStream_t read = nullptr;
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasGetStream(handle_, &read));
  EXPECT_EQ(stream, read);
  // A null stream puts the handle back on the default stream. This comes before the stream is
  // destroyed, so the handle does not go on naming a stream that no longer exists.
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasSetStream(handle_, nullptr));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(stream));

  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, cublasDestroy(on_one));
  // A destroyed handle is recognised and refused, by a second destroy as well as by a computation,
  // and its device reads as -1. The count of live handles must then be back at its starting value.
  EXPECT_EQ(CUBLAS_STATUS_NOT_INITIALIZED, cublasDestroy(on_one));
  EXPECT_EQ(CUBLAS_STATUS_NOT_INITIALIZED,
            cublasSscal(on_one, 3, &two, x.get(), 1));
  EXPECT_EQ(-1, cublas_handle_device(on_one));
  EXPECT_EQ(handles_before, live_cublas_handles());
}

TEST_F(CublasTest, HandleCreationFailsWithoutDevicesAndWhenInjected) {
  cublasHandle_t h = nullptr;
  // The two injected failures are used up one per call, so the third creation succeeds without a
  // reset.
  inject_failures(HostCall::kCublasCreate, 2);
  EXPECT_EQ(CUBLAS_STATUS_NOT_INITIALIZED, cublasCreate_v2(&h));
  EXPECT_EQ(CUBLAS_STATUS_NOT_INITIALIZED, cublasCreate_v2(&h));
  ASSERT_EQ(CUBLAS_STATUS_SUCCESS, cublasCreate_v2(&h));
  EXPECT_EQ(CUBLAS_STATUS_SUCCESS, cublasDestroy_v2(h));

  // This failure is meant for a call on another thread, so its scope is widened to any thread; the
  // main thread creates no handle before the new thread does.
  inject_failures(HostCall::kCublasCreate, 1, FailureScope::kAnyThread);
  // Starts as success, so the expected error can only have come from the thread. The join before
  // the check makes its write visible here.
  cublasStatus_t other = CUBLAS_STATUS_SUCCESS;
  std::thread thread([&] { other = cublasCreate_v2(&h); });
  thread.join();
  EXPECT_EQ(CUBLAS_STATUS_NOT_INITIALIZED, other);

  set_device_count(0);
  EXPECT_EQ(CUBLAS_STATUS_NOT_INITIALIZED, cublasCreate_v2(&h));
  // The null pointer is reported as an invalid value even though no device is left, so the
  // argument is checked before the device count.
  EXPECT_EQ(CUBLAS_STATUS_INVALID_VALUE, cublasCreate_v2(nullptr));
}

}  // namespace
}  // namespace kessra_host
