/*
 * Checks the per-thread context, its random streams, and the texts and failures of the status
 * checks, using device 0 and no injected failures. Tests that need a fresh context run their body
 * on a new thread, so seeds and handles do not carry over from one to another. Random streams are
 * judged by their output, either against a std::mt19937 with the same seed or by seeding again and
 * repeating the draw. Death tests match the message of a failed check as a regular expression,
 * hence the escaped parentheses and dots.
 */
#include "kessra/common.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace kessra {
namespace {

// Runs `body` on a new thread, which therefore starts without a context.
template <typename F>
void OnNewThread(F body) {
  // Joining before the return lets a body hold pointers to the caller's locals, such as the vector
  // that draw fills.
  std::thread(body).join();
}

class ContextTest : public ::testing::Test {};

TEST_F(ContextTest, RngStreamIsStableUntilReseeded) {
  OnNewThread([] {
    void* first = Kessra::rng_stream().generator();
    EXPECT_EQ(Kessra::rng_stream().generator(), first);
    Kessra::set_random_seed(5);
    // Fetched again, because seeding may replace the engine that the earlier pointer refers to.
    void* reseeded = Kessra::rng_stream().generator();
    std::mt19937 expected(5);
    // generator() gives an untyped pointer, so this cast holds just as long as the host engine is
    // a std::mt19937.
    EXPECT_EQ((*static_cast<std::mt19937*>(reseeded))(), expected());
  });
}

TEST_F(ContextTest, EqualSeedsGiveEqualSequencesOnEveryThread) {
  // Each draw has a thread and a context of its own, so equal output can come from the seed alone
  // and not from a shared engine that runs on.
  auto draw = [](unsigned seed, std::vector<uint32_t>* out) {
    OnNewThread([seed, out] {
      Kessra::set_random_seed(seed);
      auto* engine =
          static_cast<std::mt19937*>(Kessra::rng_stream().generator());
      for (int i = 0; i < 8; ++i) out->push_back((*engine)());
    });
  };
  std::vector<uint32_t> a, b, c;
  draw(1701, &a);
  draw(1701, &b);
  draw(1702, &c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(ContextTest, RngCopiesShareTheirEngine) {
  Kessra::RNG a(9);
  Kessra::RNG b(a);
  // Starts with an engine of its own, so the assignment below has to replace it. The copy
  // constructor is covered by b.
  Kessra::RNG c(1);
  c = a;
  EXPECT_EQ(a.generator(), b.generator());
  EXPECT_EQ(a.generator(), c.generator());
}

TEST_F(ContextTest, SetDeviceToTheCurrentDeviceChangesNothing) {
  OnNewThread([] {
    cublasHandle_t cublas = Kessra::cublas_handle();
    curandGenerator_t curand = Kessra::curand_generator();
    // The same seed is set twice. The first time four numbers are drawn into before; the second
    // time SetDevice(0) comes between the seeding and the draw. A rebuilt or reseeded generator
    // would break the match.
    Kessra::set_random_seed(21);
    float before[4], after[4];
    float* d;
    // The generator writes to device memory, so the four floats (16 bytes) are drawn there and
    // copied to the host for comparison.
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&d), sizeof(before)));
    CURAND_CHECK(curandGenerateUniform(Kessra::curand_generator(), d, 4));
    CUDA_CHECK(cudaMemcpy(before, d, sizeof(before), cudaMemcpyDefault));
    Kessra::set_random_seed(21);
    Kessra::SetDevice(0);
    EXPECT_EQ(Kessra::cublas_handle(), cublas);
    EXPECT_EQ(Kessra::curand_generator(), curand);
    // Not reseeded: the sequence restarts from the seed given above.
    CURAND_CHECK(curandGenerateUniform(Kessra::curand_generator(), d, 4));
    CUDA_CHECK(cudaMemcpy(after, d, sizeof(after), cudaMemcpyDefault));
    CUDA_CHECK(cudaFree(d));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(before[i], after[i]);
  });
}

TEST_F(ContextTest, DeviceQueryReportsEighteenLabelledLines) {
  LogCapture log;
  Kessra::DeviceQuery();
  const std::vector<std::string> labels = {
      "Device id:                     ", "Major revision number:         ",
      "Minor revision number:         ", "Name:                          ",
      "Total global memory:           ", "Total shared memory per block: ",
      "Total registers per block:     ", "Warp size:                     ",
      "Maximum memory pitch:          ", "Maximum threads per block:     ",
      "Maximum dimension of block:    ", "Maximum dimension of grid:     ",
      "Clock rate:                    ", "Total constant memory:         ",
      "Texture alignment:             ", "Concurrent copy and execution: ",
      "Number of multiprocessors:     ", "Kernel execution timeout:      "};
  const std::vector<std::string> lines = log.Messages();
  // Must stop the test on a mismatch, because the loop below indexes lines by the positions of
  // labels.
  ASSERT_EQ(lines.size(), labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    // Labels are padded to 31 characters so that the values line up. The line must be longer than
    // that, which shows that a value follows.
    EXPECT_EQ(labels[i].size(), 31u);
    EXPECT_EQ(lines[i].compare(0, 31, labels[i]), 0) << lines[i];
    EXPECT_GT(lines[i].size(), 31u) << lines[i];
  }
  EXPECT_EQ(lines[0], labels[0] + "0");
}

TEST_F(ContextTest, ClusterSeedsDiffer) {
  // The two calls follow each other at once in one process, so a seed made from the clock's
  // seconds alone would fail here.
  EXPECT_NE(cluster_seedgen(), cluster_seedgen());
}

TEST(ContextDeathTest, SetDeviceToAMissingDeviceStops) {
  int count = 0;
  CUDA_CHECK(cudaGetDeviceCount(&count));
  // Device ids run from 0 to count - 1, so count is the lowest missing id on any machine: 1 where
  // there is one device.
  EXPECT_DEATH(Kessra::SetDevice(count),
               "Check failed: error == cudaSuccess \\(101 vs\\. 0\\)  invalid "
               "device ordinal");
}

TEST(StatusTextTest, NamesEveryStatusAndFlagsUnknownOnes) {
  struct Row {
    int status;
    const char* cublas;
    const char* curand;
  };
  // Status 0 is the one row known to both libraries. The others are known to one or to neither,
  // such as 2, 12, 107 and 200, which fall in gaps between defined values and must give the
  // unknown text.
  const Row rows[] = {
      {0, "CUBLAS_STATUS_SUCCESS", "CURAND_STATUS_SUCCESS"},
      {1, "CUBLAS_STATUS_NOT_INITIALIZED", "Unknown curand status"},
      {2, "Unknown cublas status", "Unknown curand status"},
      {3, "CUBLAS_STATUS_ALLOC_FAILED", "Unknown curand status"},
      {7, "CUBLAS_STATUS_INVALID_VALUE", "Unknown curand status"},
      {12, "Unknown cublas status", "Unknown curand status"},
      {16, "CUBLAS_STATUS_LICENSE_ERROR", "Unknown curand status"},
      {105, "Unknown cublas status", "CURAND_STATUS_LENGTH_NOT_MULTIPLE"},
      {107, "Unknown cublas status", "Unknown curand status"},
      {200, "Unknown cublas status", "Unknown curand status"},
      {999, "Unknown cublas status", "CURAND_STATUS_INTERNAL_ERROR"},
  };
  for (const Row& r : rows) {
    // The cast lets numbers without an enumerator reach the function, and STREQ compares the
    // characters, not the pointers.
    EXPECT_STREQ(cublasGetErrorString(static_cast<cublasStatus_t>(r.status)),
                 r.cublas);
    EXPECT_STREQ(curandGetErrorString(static_cast<curandStatus_t>(r.status)),
                 r.curand);
  }
}

TEST(StatusCheckDeathTest, FailedStatusesStopWithTheLibraryText) {
  // The macros are given a status constant directly, so no device call has to fail. Each message
  // holds the status as a number, the 0 it was compared with, and the library's text.
  EXPECT_DEATH(
      CUDA_CHECK(cudaErrorMemoryAllocation),
      "Check failed: error == cudaSuccess \\(2 vs\\. 0\\)  out of memory");
  EXPECT_DEATH(CUBLAS_CHECK(CUBLAS_STATUS_ALLOC_FAILED),
               "Check failed: status == CUBLAS_STATUS_SUCCESS \\(3 vs\\. 0\\)  "
               "CUBLAS_STATUS_ALLOC_FAILED");
  EXPECT_DEATH(
      CURAND_CHECK(CURAND_STATUS_LENGTH_NOT_MULTIPLE),
      "Check failed: status == CURAND_STATUS_SUCCESS \\(105 vs\\. 0\\)  "
      "CURAND_STATUS_LENGTH_NOT_MULTIPLE");
}

}  // namespace
}  // namespace kessra
