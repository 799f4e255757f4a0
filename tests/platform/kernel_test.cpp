// The launcher, the thread built-ins, the device math functions and atomic
// additions.
#include "kessra_host/kernel.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "kessra_host/control.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "support/host_device.hpp"

// Kernels as GPU sources write them.
__global__ void grid_stride_scale(const int n, const float alpha,
                                  const float* x, float* y) {
  // Each thread starts at its own index in the grid and steps by the number of threads in the
  // whole grid. With 3 blocks of 4, thread 1 of block 2 starts at 9 and steps by 12: for n = 50 it
  // handles 9, 21, 33 and 45.
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n;
       i += blockDim.x * gridDim.x) {
    y[i] = alpha * x[i];
  }
}

// Each thread handles at most one element, so the grid needs at least n threads to cover them all.
// No two threads share an index, which is why a plain += is enough.
__global__ void guarded_increment(const int n, int* y) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] += 1;
}

// Counts the visits of every (block, thread) coordinate of a 3-D launch.
__global__ void count_coordinates(int* visits) {
  // Flattens the coordinates with x running fastest. In a 3 x 2 x 2 grid of 4 x 3 x 2 blocks, the
  // last block is (1 * 2 + 1) * 3 + 2 = 11 and its last thread is (1 * 3 + 2) * 4 + 3 = 23, which
  // gives slot 11 * 24 + 23 = 287 of 288.
  const unsigned int block =
      (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned int thread =
      (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  const unsigned int per_block = blockDim.x * blockDim.y * blockDim.z;
  // Atomic, so that if two host threads wrongly ran the same coordinate at once, both visits would
  // still be counted.
  atomicAdd(&visits[block * per_block + thread], 1);
}

// The first n threads of the grid all add to the same cell, so a lost update shows up as a sum
// that is too small.
template <typename T>
__global__ void add_one_each(const int n, T* total) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) atomicAdd(total, T(1));
}

__global__ void touch(float* p) { p[0] = 1.0f; }

// Writes which host thread ran each block.
__global__ void record_host_thread(std::thread::id* runner) {
  const unsigned int block =
      (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  // One thread speaks for its block, so each slot has a single writer.
  if (threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0) {
    runner[block] = std::this_thread::get_id();
  }
}

// Every block waits until `blocks` blocks have started, which only a launch
// that runs its blocks at once gets past. The wait is bounded, so that a
// launch that runs them one after the other fails instead of hanging.
__global__ void meet_other_blocks(int blocks, int* started, int* met) {
  // One thread per block takes part, as long as the block extends in x only, so that started and
  // met count blocks and not threads.
  if (threadIdx.x != 0) return;
  __atomic_fetch_add(started, 1, __ATOMIC_SEQ_CST);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (__atomic_load_n(started, __ATOMIC_SEQ_CST) < blocks) {
    // Leaving without adding to met is what reports the failure. If two blocks ran in turn, the
    // first would give up here, the second would find started at 2, and met would end at 1.
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::yield();
  }
  atomicAdd(met, 1);
}

namespace kessra_host {
namespace {

using KernelTest = HostDeviceTest;

TEST_F(KernelTest, GridStrideLoopCoversEveryElementWhateverTheGrid) {
  const int n = 50;
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i) - 20.0f;
  struct Case {
    unsigned int blocks;
    unsigned int threads;
  };
  // The grids range from one thread that strides over all 50 elements to 512 threads, most of
  // which start past the end and must do nothing.
  const Case cases[] = {{1, 1}, {3, 4}, {1, 512}, {7, 8}, {100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.blocks << " x " << c.threads);
    DeviceArray<float> in(x);
    DeviceArray<float> out(std::vector<float>(n, 0.0f));
    launch_kernel(dim3(c.blocks), dim3(c.threads), 0, nullptr,
                  grid_stride_scale, n, 2.0f, in.get(), out.get());
    ASSERT_EQ(cudaSuccess, cudaPeekAtLastError());
    const std::vector<float> y = out.values();
    // Doubling a float is exact here, so the results can be compared for equality.
    for (int i = 0; i < n; ++i) EXPECT_EQ(2.0f * x[i], y[i]) << i;
  }
}

TEST_F(KernelTest, GuardedKernelTouchesEachElementOnce) {
  struct Case {
    int n;
    unsigned int blocks;
    unsigned int threads;
  };
  // Grids that fit n exactly and grids with idle threads.
  const Case cases[] = {
      {1024, 2, 512}, {1000, 2, 512}, {1, 1, 1024}, {5, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Three elements past n stay 0 unless an idle thread writes beyond its guard. With n = 1000
    // and 1024 threads, 24 threads are idle.
    DeviceArray<int> y(std::vector<int>(c.n + 3, 0));
    launch_kernel(dim3(c.blocks), dim3(c.threads), 0, nullptr,
                  guarded_increment, c.n, y.get());
    ASSERT_EQ(cudaSuccess, cudaPeekAtLastError());
    std::vector<int> expected(c.n + 3, 1);
    std::fill(expected.end() - 3, expected.end(), 0);
    EXPECT_EQ(expected, y.values());
  }
}

TEST_F(KernelTest, EveryThreadOfEveryBlockRunsOnce) {
  const dim3 grid(3, 2, 2);
  const dim3 block(4, 3, 2);
  const int total = 3 * 2 * 2 * 4 * 3 * 2;
  // Comparing with all ones catches a coordinate that was skipped, which leaves 0, as well as one
  // that ran twice, which leaves 2.
  DeviceArray<int> visits(std::vector<int>(total, 0));
  launch_kernel(grid, block, 0, nullptr, count_coordinates, visits.get());
  ASSERT_EQ(cudaSuccess, cudaPeekAtLastError());
  EXPECT_EQ(std::vector<int>(total, 1), visits.values());
}

// Blocks are shared out among host threads in chunks of any size; each host
// thread must still see its own coordinates.
TEST_F(KernelTest, SharedOutBlocksStillRunEveryThreadOnce) {
  set_launch_threads(4);
  // A minimum of 1 lets even the launch of two single-thread blocks be shared out.
  set_parallel_launch_minimum(1);
  struct Case {
    dim3 grid, block;
  };
  // The grids include fewer blocks than host threads, a long row, and blocks spread over y and z,
  // so a chunk can begin in the middle of a row or a plane, where wrongly carried coordinates
  // would show.
  const Case cases[] = {{dim3(3, 2, 2), dim3(4, 3, 2)},
                        {dim3(2), dim3(1)},
                        {dim3(1000), dim3(3)},
                        {dim3(7, 5, 3), dim3(2, 2, 2)},
                        {dim3(1, 1, 9), dim3(5)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.grid.x << "x" << c.grid.y << "x" << c.grid.z);
    const int total = static_cast<int>(c.grid.x * c.grid.y * c.grid.z *
                                       c.block.x * c.block.y * c.block.z);
    DeviceArray<int> visits(std::vector<int>(total, 0));
    launch_kernel(c.grid, c.block, 0, nullptr, count_coordinates, visits.get());
    ASSERT_EQ(cudaSuccess, cudaPeekAtLastError());
    EXPECT_EQ(std::vector<int>(total, 1), visits.values());
  }
}

TEST_F(KernelTest, BlocksOfALargeLaunchRunAtOnce) {
  set_launch_threads(4);
  // The launch below has only 16 threads in all. It must qualify for sharing out, because run on
  // the calling thread alone its first block would wait the full 60 seconds.
  set_parallel_launch_minimum(1);
  DeviceArray<int> started(std::vector<int>{0});
  DeviceArray<int> met(std::vector<int>{0});
  launch_kernel(dim3(2), dim3(8), 0, nullptr, meet_other_blocks, 2,
                started.get(), met.get());
  ASSERT_EQ(cudaSuccess, cudaPeekAtLastError());
  EXPECT_EQ(std::vector<int>{2}, met.values());
}

// A forked child has none of the pool's threads: its large launches must
// still run every block (on the child's one thread) instead of waiting for
// workers that do not exist there.
TEST_F(KernelTest, AForkedChildRunsLargeLaunchesItself) {
  set_launch_threads(4);
  set_parallel_launch_minimum(1);
  const int total = 64 * 8;
  {
    // This launch puts the pool to use before the fork, so the child inherits the memory of a
    // process that has already shared out work. The array goes out of scope before fork().
    DeviceArray<int> visits(std::vector<int>(total, 0));
    launch_kernel(dim3(64), dim3(8), 0, nullptr, count_coordinates,
                  visits.get());
    ASSERT_EQ(std::vector<int>(total, 1), visits.values());
  }
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    alarm(60);  // a hang ends the child by signal
    DeviceArray<int> visits(std::vector<int>(total, 0));
    launch_kernel(dim3(64), dim3(8), 0, nullptr, count_coordinates,
                  visits.get());
    // The child reports through its exit code, since a GoogleTest failure recorded in its copy of
    // the memory would not reach the parent. _exit() also keeps it from running the parent's exit
    // handlers or the remaining tests.
    _exit(visits.values() == std::vector<int>(total, 1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // The message is built only when the check fails, which is when WTERMSIG has a meaning.
  ASSERT_TRUE(WIFEXITED(status))
      << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(KernelTest, SmallLaunchesAndOneThreadRunOnTheCallingThread) {
  struct Case {
    int threads;
    std::uint64_t minimum;
    unsigned int blocks;
  };
  // Under the default minimum; on one thread; a single block.
  const Case cases[] = {{4, 0, 63}, {1, 1, 256}, {4, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.threads << " threads, " << c.blocks << " blocks");
    set_launch_threads(c.threads);
    set_parallel_launch_minimum(c.minimum);
    // A default thread id stands for no thread, so a block that never ran would add a second id to
    // the set below.
    std::vector<std::thread::id> runner(c.blocks);
    launch_kernel(dim3(c.blocks), dim3(512), 0, nullptr, record_host_thread,
                  runner.data());
    ASSERT_EQ(cudaSuccess, cudaPeekAtLastError());
    EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()},
              std::set<std::thread::id>(runner.begin(), runner.end()));
  }
}

TEST_F(KernelTest, SharedOutLaunchGivesTheSameResultAsOneThread) {
  // 2048 blocks of 512 threads fit n exactly, so each kernel thread handles one element.
  const int n = 1 << 20;
  std::vector<float> x(n);
  // The period 977 does not line up with the block size of 512, so neighbouring blocks hold
  // different values and a misplaced block changes the result.
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<float>(i % 977) * 0.37f - 100.0f;
  DeviceArray<float> in(x);
  std::vector<std::vector<float>> results;
  // Three host threads do not divide the 2048 blocks evenly, which brings in a chunk of another
  // size.
  for (int threads : {1, 3, 8}) {
    set_launch_threads(threads);
    DeviceArray<float> out(std::vector<float>(n, 0.0f));
    launch_kernel(dim3(n / 512), dim3(512), 0, nullptr, grid_stride_scale, n,
                  1.5f, in.get(), out.get());
    ASSERT_EQ(cudaSuccess, cudaPeekAtLastError());
    results.push_back(out.values());
  }
  // Exact equality is fair because each element comes from one multiplication of its own. No sum
  // depends on the order in which blocks run.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(KernelTest, RefusedLaunchesRunNothingAndLeaveTheirError) {
  DeviceArray<int> y(std::vector<int>(4, 0));
  struct Case {
    dim3 grid;
    dim3 block;
    std::size_t shared;
    cudaError_t expected;
  };
  // Several rows break one limit while keeping the others. A 32 x 32 x 2 block is 2048 threads
  // although each side is small, and 1 x 1 x 65 is few threads but too deep in z. The last row
  // asks for one byte more than 48 KiB of shared memory.
  const Case cases[] = {
      {dim3(0), dim3(512), 0, cudaErrorInvalidConfiguration},
      {dim3(1, 0), dim3(4), 0, cudaErrorInvalidConfiguration},
      {dim3(1, 1, 0), dim3(4), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(4), 48 * 1024 + 1, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.grid.x << "," << c.grid.y << "," << c.grid.z << " / "
                 << c.block.x << "," << c.block.y << "," << c.block.z);
    launch_kernel(c.grid, c.block, c.shared, nullptr, guarded_increment, 4,
                  y.get());
    // Peeking leaves the error in place, the first cudaGetLastError returns and clears it, and the
    // second finds success. The clearing also gives the next case a clean start.
    EXPECT_EQ(c.expected, cudaPeekAtLastError());
    EXPECT_EQ(c.expected, cudaGetLastError());
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
    EXPECT_EQ(std::vector<int>(4, 0), y.values());
  }
  // The largest block the device allows runs.
  launch_kernel(dim3(1), dim3(1024), 0, nullptr, guarded_increment, 4, y.get());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  EXPECT_EQ(std::vector<int>(4, 1), y.values());
}

TEST_F(KernelTest, LaunchLimitsFollowTheDeviceProperties) {
  // Lowers the limit below the 1024 that the test above runs with, so a launcher with a fixed
  // limit would wrongly accept the 257 threads.
  set_device_attribute(0, cudaDevAttrMaxThreadsPerBlock, 256);
  DeviceArray<int> y(std::vector<int>(1, 0));
  launch_kernel(dim3(1), dim3(257), 0, nullptr, guarded_increment, 1, y.get());
  EXPECT_EQ(cudaErrorInvalidConfiguration, cudaGetLastError());
  launch_kernel(dim3(1), dim3(256), 0, nullptr, guarded_increment, 1, y.get());
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  // A single increment shows that the refused launch did not touch y.
  EXPECT_EQ(std::vector<int>{1}, y.values());
}

TEST_F(KernelTest, KernelsReachOnlyMemoryTheirDeviceCanReach) {
  set_device_count(3);
  float pageable = 0.0f;
  float* pinned = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&pinned, sizeof(float)));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  DeviceArray<float> on_one(std::vector<float>{0.0f});
  ASSERT_EQ(cudaSuccess, cudaSetDevice(2));
  DeviceArray<float> on_two(std::vector<float>{0.0f});
  // Grants the current device, 2, access to the memory of device 1. Nothing is granted for device
  // 0, which makes on_zero the unreachable peer.
  ASSERT_EQ(cudaSuccess, cudaDeviceEnablePeerAccess(1, 0));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  DeviceArray<float> on_zero(std::vector<float>{0.0f});
  // The launches must come from device 2, because the table is written from its point of view.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(2));
  struct Case {
    const char* what;
    float* p;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"own memory", on_two.get(), cudaSuccess},
      {"peer with access", on_one.get(), cudaSuccess},
      {"pinned host memory", pinned, cudaSuccess},
      {"peer without access", on_zero.get(), cudaErrorIllegalAddress},
      {"pageable host memory", &pageable, cudaErrorIllegalAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    launch_kernel(dim3(1), dim3(1), 0, nullptr, touch, c.p);
    EXPECT_EQ(c.expected, cudaGetLastError());
  }
  // The status alone is not enough: memory the device cannot reach must also be unchanged.
  EXPECT_EQ(0.0f, pageable);
  EXPECT_EQ(std::vector<float>{1.0f}, on_one.values());
  EXPECT_EQ(std::vector<float>{0.0f}, on_zero.values());
  EXPECT_EQ(1.0f, *pinned);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(pinned));
}

TEST_F(KernelTest, KernelsGoOnlyToStreamsOfTheCurrentDevice) {
  set_device_count(2);
  DeviceArray<int> y(std::vector<int>(1, 0));
  cudaStream_t own;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&own));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  cudaStream_t other;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&other));
  // Lets device 1 reach y on device 0, so the refusal of the other device's stream can only come
  // from the stream and not from the memory.
  ASSERT_EQ(cudaSuccess, cudaDeviceEnablePeerAccess(0, 0));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  struct Case {
    const char* what;
    cudaStream_t stream;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"own", own, cudaSuccess},
      {"default", nullptr, cudaSuccess},
      {"other device's", other, cudaErrorInvalidResourceHandle}};
  for (const Case& c : cases) {
    launch_kernel(dim3(1), dim3(1), 0, c.stream, guarded_increment, 1, y.get());
    EXPECT_EQ(c.expected, cudaGetLastError()) << c.what;
  }
  // The two accepted launches add one each, and the refused one adds nothing.
  EXPECT_EQ(std::vector<int>{2}, y.values());
  ASSERT_EQ(cudaSuccess, cudaStreamDestroy(own));
  // The handle was valid a moment ago on this same device, so this checks that destroying a stream
  // also ends its use for launches.
  launch_kernel(dim3(1), dim3(1), 0, own, guarded_increment, 1, y.get());
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(other));
}

TEST_F(KernelTest, LaunchWithoutDevicesFails) {
  // Plain host memory will do, as the kernel must not run at all.
  int y = 0;
  set_device_count(0);
  launch_kernel(dim3(1), dim3(1), 0, nullptr, guarded_increment, 1, &y);
  EXPECT_EQ(cudaErrorNoDevice, cudaGetLastError());
  EXPECT_EQ(0, y);
}

template <typename T>
class AtomicAddTest : public HostDeviceTest {};
using AtomicTypes = ::testing::Types<int, unsigned int, float, double>;
TYPED_TEST_SUITE(AtomicAddTest, AtomicTypes);

TYPED_TEST(AtomicAddTest, AddsFromEveryKernelThreadOfEveryHostThread) {
  const int per_launch = 1000;
  const int launches = 20;
  const int host_threads = 4;
  // Launches share out their blocks while other host threads' launches run
  // inline beside them.
  set_launch_threads(4);
  set_parallel_launch_minimum(1);
  DeviceArray<TypeParam> total(std::vector<TypeParam>{TypeParam(0)});
  std::vector<std::thread> threads;
  for (int t = 0; t < host_threads; ++t) {
    // A new host thread starts on device 0 and keeps its own last error, which is not read here. A
    // failed launch would show as a total that is too small.
    threads.emplace_back([&] {
      for (int l = 0; l < launches; ++l) {
        // The grid has 4 * 256 = 1024 threads, of which the first 1000 add one each.
        launch_kernel(dim3(4), dim3(256), 0, nullptr, add_one_each<TypeParam>,
                      per_launch, total.get());
      }
    });
  }
  // The threads hold references to locals of this test, and the total is complete only when all of
  // them have ended.
  for (std::thread& t : threads) t.join();
  // The sum is 1000 * 20 * 4 = 80000. Float holds every whole number up to 2^24 exactly, so the
  // order of the additions cannot change it.
  EXPECT_EQ(
      std::vector<TypeParam>{TypeParam(per_launch * launches * host_threads)},
      total.values());
}

TEST_F(KernelTest, AtomicAddReturnsTheOldValue) {
  int i = 5;
  unsigned int u = 7;
  float f = 1.5f;
  double d = -2.0;
  // Called straight from the test on local variables, outside a launch. The amounts are exact in
  // binary, so both the old and the new values can be compared for equality.
  EXPECT_EQ(5, atomicAdd(&i, 3));
  EXPECT_EQ(8, i);
  EXPECT_EQ(7u, atomicAdd(&u, 1u));
  EXPECT_EQ(8u, u);
  EXPECT_EQ(1.5f, atomicAdd(&f, 0.25f));
  EXPECT_EQ(1.75f, f);
  EXPECT_EQ(-2.0, atomicAdd(&d, 0.5));
  EXPECT_EQ(-1.5, d);
}

TEST(DeviceMathTest, DeviceFunctionsLiveBesideTheStandardOnes) {
  // With all of std visible beside the global overloads, the non-template
  // device forms win (the NaN cases tell them from std::max and std::min).
  using namespace std;  // NOLINT: the clash under test
  EXPECT_EQ(3, max(2, 3));
  EXPECT_EQ(2, min(2, 3));
  EXPECT_EQ(4u, max(4u, 1u));
  EXPECT_EQ(1u, min(4u, 1u));
  EXPECT_EQ(-0.5f, max(-0.5f, -1.0f));
  EXPECT_EQ(-1.0f, min(-0.5f, -1.0f));
  EXPECT_EQ(2.5, max(2.5, 1.0));
  EXPECT_EQ(1.0, min(2.5, 1.0));
  // Mixed float and double widen to double.
  EXPECT_EQ(0.25, max(0.125f, 0.25));
  // std::min cannot deduce one type from a float and a double, so this call compiles only through
  // a device overload.
  EXPECT_EQ(0.125, min(0.125f, 0.25));
  // A NaN operand loses, as with fmaxf and fminf.
  EXPECT_EQ(1.0f, max(NAN, 1.0f));
  EXPECT_EQ(1.0f, min(1.0f, NAN));
  // The std forms are still there.
  EXPECT_EQ(7L, std::max(7L, 3L));

  struct Case {
    double got;
    double expected;
  };
  const Case cases[] = {
      {rsqrtf(4.0f), 0.5},
      {rsqrt(16.0), 0.25},
      {expf(0.0f), 1.0},
      {logf(1.0f), 0.0},
      {powf(2.0f, 10.0f), 1024.0},
      {sqrtf(9.0f), 3.0},
      {fabsf(-2.0f), 2.0},
      {fmaxf(1.0f, 2.0f), 2.0},
      {fminf(1.0f, 2.0f), 1.0},
      {tanhf(0.0f), 0.0},
      {exp(0.0), 1.0},
      {log(1.0), 0.0},
      {pow(3.0, 2.0), 9.0},
      {sqrt(2.25), 1.5},
      {fabs(-3.0), 3.0},
      {fmax(-1.0, -2.0), -1.0},
      {fmin(-1.0, -2.0), -2.0},
      {tanh(0.0), 0.0},
  };
  // The tolerance is four steps of a double, far finer than one step of a float. A
  // single-precision result therefore has to be exact, which is why the table uses arguments with
  // exact answers.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.expected, c.got);
  // Float arguments stay in single precision.
  EXPECT_TRUE((std::is_same_v<float, decltype(exp(1.0f))>));
  // The extra parentheses keep the macro from splitting its argument at the comma inside the angle
  // brackets.
  EXPECT_TRUE((std::is_same_v<float, decltype(pow(1.0f, 2.0f))>));
  // Neither 0.3 nor its exponential is exact in binary, so a result computed and kept in double
  // would be expected to differ from the rounded float.
  EXPECT_EQ(expf(0.3f), exp(0.3f));
}

}  // namespace
}  // namespace kessra_host
