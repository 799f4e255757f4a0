#include "kessra/util/gemm_route.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/math_functions.hpp"
#include "support/worker_limit.hpp"

extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int count);

namespace kessra {
namespace {

const GemmRoute kRoutes[] = {GemmRoute::kOpenBlas, GemmRoute::kLibxsmm,
                             GemmRoute::kOneDnn};

const char* Name(GemmRoute route) {
  switch (route) {
    case GemmRoute::kOpenBlas: return "openblas";
    case GemmRoute::kLibxsmm: return "libxsmm";
    case GemmRoute::kOneDnn: return "onednn";
  }
  return "?";
}

// One operand of a product: rows x columns stored row-major with leading
// dimension ld (>= columns), placed `offset` floats past a cache line.
class Matrix {
 public:
  Matrix(int rows, int columns, int ld, int offset)
      : rows_(rows), columns_(columns), ld_(ld) {
    const std::size_t floats =
        static_cast<std::size_t>(rows) * ld + offset + 16;
    storage_.reset(static_cast<float*>(
        std::aligned_alloc(64, (floats * sizeof(float) + 63) / 64 * 64)));
    data_ = storage_.get() + offset;
    // Padding between rows holds NaN: a library that reads it shows.
    for (std::size_t i = 0; i < floats - offset; ++i) {
      data_[i] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  float& at(int r, int c) {
    return data_[static_cast<std::size_t>(r) * ld_ + c];
  }
  float at(int r, int c) const {
    return data_[static_cast<std::size_t>(r) * ld_ + c];
  }
  float* data() { return data_; }
  const float* data() const { return data_; }
  int ld() const { return ld_; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float[], Free> storage_;
  float* data_ = nullptr;
  int rows_, columns_, ld_;
};

void FillUniform(Matrix* m, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> draw(-1, 1);
  for (int r = 0; r < m->rows(); ++r) {
    for (int c = 0; c < m->columns(); ++c) m->at(r, c) = draw(engine);
  }
}

// ta and tb say which operands are transposed; flag_a and flag_b are the
// flags a transposed operand is handed with (every flag but CblasNoTrans
// asks for the transpose).
struct Shape {
  bool ta, tb;
  int M, N, K;
  CBLAS_TRANSPOSE flag_a = CblasTrans, flag_b = CblasTrans;
};

CBLAS_TRANSPOSE FlagA(const Shape& s) { return s.ta ? s.flag_a : CblasNoTrans; }
CBLAS_TRANSPOSE FlagB(const Shape& s) { return s.tb ? s.flag_b : CblasNoTrans; }

// "N", "T" or "C" for each operand, as handed.
std::string Flags(const Shape& s) {
  const auto letter = [](CBLAS_TRANSPOSE t) {
    return t == CblasNoTrans ? 'N' : t == CblasTrans ? 'T' : 'C';
  };
  return {letter(FlagA(s)), letter(FlagB(s))};
}

struct Scalars {
  float alpha, beta;
};

// The plain product in double, and a bound on the rounding of a float sum of
// the same terms in any order: K + 2 roundings of the largest partial sum.
struct Expected {
  std::vector<double> value, bound;
};

Expected PlainProduct(const Shape& s, Scalars k, const Matrix& A,
                      const Matrix& B, const Matrix& C) {
  Expected e;
  for (int i = 0; i < s.M; ++i) {
    for (int j = 0; j < s.N; ++j) {
      double sum = 0, magnitude = 0;
      for (int p = 0; p < s.K; ++p) {
        const double a = s.ta ? A.at(p, i) : A.at(i, p);
        const double b = s.tb ? B.at(j, p) : B.at(p, j);
        sum += a * b;
        magnitude += std::fabs(a * b);
      }
      double value = k.alpha * sum;
      magnitude *= std::fabs(k.alpha);
      // beta 0 leaves C unread, whatever it holds.
      if (k.beta != 0) {
        value += k.beta * static_cast<double>(C.at(i, j));
        magnitude += std::fabs(k.beta * static_cast<double>(C.at(i, j)));
      }
      e.value.push_back(value);
      e.bound.push_back((s.K + 2) * FLT_EPSILON * magnitude + 1e-30);
    }
  }
  return e;
}

// Runs the product of `s` through `route` on operands `offset` floats off a
// cache line (with leading dimensions `pad` wider than needed), C starting
// as NaN when beta is 0, and checks every element and the padding of C
// against `e`. The operands' values are the same whatever their layout, so
// one plain product serves every route and layout of a case.
void ExpectRouteMatchesPlainProduct(GemmRoute route, const Shape& s, Scalars k,
                                    int offset, int pad, const Expected& e) {
  SCOPED_TRACE(testing::Message()
               << Name(route) << " " << Flags(s) << " " << s.M << "x" << s.N
               << "x" << s.K << " alpha " << k.alpha << " beta " << k.beta
               << " offset " << offset << " pad " << pad);
  const int a_rows = s.ta ? s.K : s.M, a_columns = s.ta ? s.M : s.K;
  const int b_rows = s.tb ? s.N : s.K, b_columns = s.tb ? s.K : s.N;
  Matrix A(a_rows, a_columns, a_columns + pad, offset);
  Matrix B(b_rows, b_columns, b_columns + pad, offset);
  Matrix C(s.M, s.N, s.N + pad, offset);
  FillUniform(&A, 1);
  FillUniform(&B, 2);
  if (k.beta != 0) FillUniform(&C, 3);
  RoutedGemm(route, FlagA(s), FlagB(s), s.M, s.N, s.K, k.alpha, A.data(),
             A.ld(), B.data(), B.ld(), k.beta, C.data(), C.ld());
  int wrong = 0;
  for (int i = 0; i < s.M; ++i) {
    for (int j = 0; j < s.N; ++j) {
      const std::size_t at = static_cast<std::size_t>(i) * s.N + j;
      const double got = C.at(i, j);
      if (!(std::fabs(got - e.value[at]) <= e.bound[at]) && wrong++ < 3) {
        ADD_FAILURE() << "C(" << i << ", " << j << ") = " << got
                      << ", expected " << e.value[at];
      }
    }
    for (int j = s.N; j < s.N + pad; ++j) {
      if (!std::isnan(C.at(i, j)) && wrong++ < 3) {
        ADD_FAILURE() << "padding C(" << i << ", " << j << ") written";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The reference networks' products (one image of a convolution, an inner
// product over a batch) and odd sizes: single elements, vectors, sizes no
// kernel width divides, and an inner size of one.
const Shape kShapes[] = {
    {false, false, 20, 576, 25},  {false, false, 50, 64, 500},
    {true, false, 500, 64, 50},   {false, false, 64, 500, 10},
    {true, false, 10, 500, 64},   {false, false, 64, 800, 500},
    {true, false, 256, 512, 100}, {false, false, 1, 1, 1},
    {false, false, 1, 37, 1},     {false, false, 7, 13, 5},
    {false, false, 33, 17, 65},   {false, false, 3, 1, 9},
    {false, false, 5, 129, 3},    {false, false, 17, 9, 1},
};

const Scalars kScalars[] = {{1, 0}, {1, 1}, {1.5f, -0.5f}, {-0.25f, 0}};

// The flags an operand is handed with: as stored, transposed, and the
// conjugate transpose, which for real matrices is the transpose.
const CBLAS_TRANSPOSE kFlags[] = {CblasNoTrans, CblasTrans, CblasConjTrans};

// Every route, including a route's fallback where its library has no kernel,
// over every shape in every transposition (each asked for by CblasTrans and
// by CblasConjTrans), with the scalars the layers use (alpha 1, beta 0 or 1)
// and others, on aligned and misaligned operands with tight and padded
// leading dimensions.
TEST(GemmRouteTest, EveryRouteMatchesThePlainProduct) {
  ScopedSingleThreadedBlas single_threaded_blas;
  for (const Shape& base : kShapes) {
    for (CBLAS_TRANSPOSE flag_a : kFlags) {
      for (CBLAS_TRANSPOSE flag_b : kFlags) {
        Shape s = base;
        s.ta = flag_a != CblasNoTrans;
        s.tb = flag_b != CblasNoTrans;
        s.flag_a = flag_a;
        s.flag_b = flag_b;
        for (const Scalars& k : kScalars) {
          Matrix A(s.ta ? s.K : s.M, s.ta ? s.M : s.K, s.ta ? s.M : s.K, 0);
          Matrix B(s.tb ? s.N : s.K, s.tb ? s.K : s.N, s.tb ? s.K : s.N, 0);
          Matrix C(s.M, s.N, s.N, 0);
          FillUniform(&A, 1);
          FillUniform(&B, 2);
          if (k.beta != 0) FillUniform(&C, 3);
          const Expected e = PlainProduct(s, k, A, B, C);
          for (GemmRoute route : kRoutes) {
            ExpectRouteMatchesPlainProduct(route, s, k, 0, 0, e);
            ExpectRouteMatchesPlainProduct(route, s, k, 1, 3, e);
            ExpectRouteMatchesPlainProduct(route, s, k, 4, 0, e);
          }
        }
      }
    }
  }
}

// The rule: small products with an untransposed B and the layers' scalars
// on libxsmm, other small ones on oneDNN, large ones and empty ones on
// OpenBLAS.
TEST(GemmRouteTest, RuleRoutesByShapeTransposesAndScalars) {
  const struct {
    Shape s;
    Scalars k;
    GemmRoute route;
  } cases[] = {
      {{false, false, 20, 576, 25}, {1, 1}, GemmRoute::kLibxsmm},
      {{false, false, 50, 64, 500}, {1, 1}, GemmRoute::kLibxsmm},
      {{true, false, 500, 64, 50}, {1, 0}, GemmRoute::kLibxsmm},
      {{false, true, 20, 25, 576}, {1, 1}, GemmRoute::kOneDnn},
      {{false, true, 50, 500, 64}, {1, 1}, GemmRoute::kOneDnn},
      {{true, true, 5, 5, 5}, {1, 0}, GemmRoute::kOneDnn},
      {{false, true, 100, 512, 784}, {1, 0}, GemmRoute::kOpenBlas},
      {{false, false, 20, 576, 25}, {1.5f, 1}, GemmRoute::kOneDnn},
      {{false, false, 20, 576, 25}, {1, 0.5f}, GemmRoute::kOneDnn},
      {{false, false, 64, 800, 500}, {1, 0}, GemmRoute::kOpenBlas},
      {{true, false, 256, 512, 100}, {1, 1}, GemmRoute::kOpenBlas},
      {{false, false, 0, 5, 5}, {1, 0}, GemmRoute::kOpenBlas},
      {{false, true, 5, 5, 0}, {1, 1}, GemmRoute::kOpenBlas},
      // A conjugate transpose is a transpose to the rule too.
      {{false, true, 50, 500, 64, CblasTrans, CblasConjTrans},
       {1, 1},
       GemmRoute::kOneDnn},
      {{true, false, 500, 64, 50, CblasConjTrans}, {1, 0}, GemmRoute::kLibxsmm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << Flags(c.s) << " " << c.s.M << "x" << c.s.N << "x" << c.s.K
                 << " alpha " << c.k.alpha << " beta " << c.k.beta);
    EXPECT_EQ(ChooseGemmRoute(FlagA(c.s), FlagB(c.s), c.s.M, c.s.N, c.s.K,
                              c.k.alpha, c.k.beta),
              c.route);
  }
}

// Workers that make a route's first call at once (libxsmm generating the
// kernel, oneDNN its own) all get the bits of one call on this thread.
TEST(GemmRouteTest, ConcurrentFirstCallsOnTheWorkersMatchOneCall) {
  ScopedSingleThreadedBlas single_threaded_blas;
  const Shape s = {true, false, 23, 41, 19};  // used by no other test
  for (GemmRoute route : kRoutes) {
    SCOPED_TRACE(Name(route));
    Matrix A(s.K, s.M, s.M, 0), B(s.K, s.N, s.N, 0);
    FillUniform(&A, 5);
    FillUniform(&B, 6);
    const int workers = 4;
    std::vector<Matrix> outs;
    for (int w = 0; w <= workers; ++w) outs.emplace_back(s.M, s.N, s.N, 0);
    ScopedWorkerLimit limit(workers);
    RunOnCpuWorkers(workers, [&](int w) {
      RoutedGemm(route, CblasTrans, CblasNoTrans, s.M, s.N, s.K, 1, A.data(),
                 A.ld(), B.data(), B.ld(), 0, outs[w].data(), s.N);
    });
    RoutedGemm(route, CblasTrans, CblasNoTrans, s.M, s.N, s.K, 1, A.data(),
               A.ld(), B.data(), B.ld(), 0, outs[workers].data(), s.N);
    for (int w = 0; w < workers; ++w) {
      EXPECT_EQ(0, std::memcmp(outs[w].data(), outs[workers].data(),
                               sizeof(float) * s.M * s.N))
          << "worker " << w;
    }
  }
}

// kessra_cpu_gemm<float> splits a large product across the workers and
// routes each block by its own shape: every worker count agrees with the
// plain product, whichever flag asks for a transpose (the blocks of a split
// are small enough for libxsmm and oneDNN).
TEST(GemmRouteTest, SplitProductsMatchThePlainProductOnEveryWorkerCount) {
  const Shape shapes[] = {
      {false, false, 64, 800, 500},
      {false, true, 64, 500, 800},
      {true, false, 500, 800, 64},
      {false, true, 64, 500, 800, CblasTrans, CblasConjTrans},
      {true, false, 500, 800, 64, CblasConjTrans},
      {true, true, 64, 500, 800, CblasConjTrans, CblasConjTrans}};
  for (const Shape& s : shapes) {
    Matrix A(s.ta ? s.K : s.M, s.ta ? s.M : s.K, s.ta ? s.M : s.K, 0);
    Matrix B(s.tb ? s.N : s.K, s.tb ? s.K : s.N, s.tb ? s.K : s.N, 0);
    Matrix C0(s.M, s.N, s.N, 0);
    FillUniform(&A, 7);
    FillUniform(&B, 8);
    FillUniform(&C0, 9);
    const Scalars k = {1, 1};
    const Expected e = PlainProduct(s, k, A, B, C0);
    for (int workers : {1, 3, 8, 16}) {
      SCOPED_TRACE(testing::Message()
                   << Flags(s) << " " << s.M << "x" << s.N << "x" << s.K
                   << " on " << workers << " workers");
      ScopedWorkerLimit limit(workers);
      std::vector<float> C(C0.data(), C0.data() + s.M * s.N);
      kessra_cpu_gemm<float>(FlagA(s), FlagB(s), s.M, s.N, s.K, k.alpha,
                             A.data(), B.data(), k.beta, C.data());
      int wrong = 0;
      for (std::size_t i = 0; i < C.size(); ++i) {
        if (!(std::fabs(C[i] - e.value[i]) <= e.bound[i])) ++wrong;
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

int ThreadsOfThisProcess() {
  int threads = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(entry);
    ++threads;
  }
  return threads;
}

// oneDNN runs on OpenMP: a caller whose OpenMP count is above one gets the
// product on its own thread (OpenMP starts no team of threads) and its count
// back afterwards, and the pool's threads hold a count of one from their
// start.
TEST(GemmRouteTest, OneDnnStartsNoOpenMpThreads) {
  ScopedSingleThreadedBlas single_threaded_blas;
  const int n = 256;
  Matrix A(n, n, n, 0), B(n, n, n, 0), C(n, n, n, 0);
  FillUniform(&A, 10);
  FillUniform(&B, 11);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  const int before = ThreadsOfThisProcess();
  RoutedGemm(GemmRoute::kOneDnn, CblasNoTrans, CblasTrans, n, n, n, 1, A.data(),
             n, B.data(), n, 0, C.data(), n);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  EXPECT_EQ(omp_get_max_threads(), 3);
  omp_set_num_threads(saved);

  const int workers = 4;
  ScopedWorkerLimit limit(workers);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> counts(workers, 1);
  RunOnCpuWorkers(workers, [&](int w) {
    if (std::this_thread::get_id() != caller) {
      counts[w] = omp_get_max_threads();
    }
  });
  for (int w = 0; w < workers; ++w) EXPECT_EQ(counts[w], 1) << "worker " << w;
}

TEST(GemmRouteDeathTest, OneDnnRefusalStops) {
  const std::vector<float> A(4, 1), B(4, 1);
  std::vector<float> C(4, 0);
  // A leading dimension below the row length is refused.
  EXPECT_DEATH(RoutedGemm(GemmRoute::kOneDnn, CblasNoTrans, CblasNoTrans, 2, 2,
                          2, 1, A.data(), 1, B.data(), 2, 0, C.data(), 2),
               "oneDNN's product of 2 x 2 x 2 failed: invalid_arguments");
}

// The libraries name themselves and the instruction sets they picked.
TEST(GemmRouteTest, LibrariesNameEachLibraryAndItsInstructionSet) {
  const std::string line = GemmLibraries();
  for (const char* part :
       {"openblas ", "(core ", "libxsmm ", "(target ", "onednn ", "(isa "}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

}  // namespace
}  // namespace kessra
