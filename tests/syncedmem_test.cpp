/*
 * Drives SyncedMemory through its host and device calls and checks which side counts as newest,
 * when values are copied and which misuse ends the process. The core is a table of 24 transitions:
 * a fresh object is brought to a start state, one call is made, and the values seen and the
 * resulting head are compared. Later tests write through pointers obtained earlier, which the
 * object cannot notice, so a copy, or its absence, shows in the values. Device memory is reached
 * through cudaMemcpy helpers, so a CUDA device is needed.
 */
#include "kessra/syncedmem.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kessra/common.hpp"

namespace kessra {
namespace {

constexpr int kFloats = 4;
constexpr size_t kBytes = kFloats * sizeof(float);

// Host code cannot dereference a device pointer, so the values are brought into a new vector
// before they are compared. The count n is in floats, not bytes.
std::vector<float> ReadDevice(const void* device, int n = kFloats) {
  std::vector<float> out(n);
  CUDA_CHECK(cudaMemcpy(out.data(), device, n * sizeof(float),
                        cudaMemcpyDeviceToHost));
  return out;
}

// A host vector is filled first and then copied, because cudaMemset repeats a single byte and
// could not write a float such as 7.
void WriteDevice(void* device, float value, int n = kFloats) {
  std::vector<float> in(n, value);
  CUDA_CHECK(
      cudaMemcpy(device, in.data(), n * sizeof(float), cudaMemcpyHostToDevice));
}

// The result is a copy, so it keeps the values as read even if the buffer is written or freed
// later.
std::vector<float> ReadHost(const void* host, int n = kFloats) {
  const float* p = static_cast<const float*>(host);
  return std::vector<float>(p, p + n);
}

void WriteHost(void* host, float value, int n = kFloats) {
  float* p = static_cast<float*>(host);
  for (int i = 0; i < n; ++i) p[i] = value;
}

class SyncedMemoryTest : public ::testing::Test {
 protected:
  // The mode outlives a test, and some tests end in GPU mode; resetting it keeps the next test
  // from inheriting that.
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
};

// ---- The transition table ---------------------------------------------------

enum class Start { kUninitialized, kAtCpu, kAtGpu, kSynced };
// Name() uses these values as array indexes, so a new or moved enumerator needs the same change in
// its calls array.
enum class Call {
  kCpuData,
  kMutableCpuData,
  kGpuData,
  kMutableGpuData,
  kSetCpuData,
  kSetGpuData
};

// The values each start state holds on its newest side; adopted arrays hold
// 7.
float StartValue(Start start) {
  switch (start) {
    // Memory that nobody has written is expected to read as zeros on whichever side is asked
    // first.
    case Start::kUninitialized: return 0;
    case Start::kAtCpu: return 1;
    case Start::kAtGpu: return 2;
    case Start::kSynced: return 3;
  }
  // Reached only for a value outside the enumerators; -1 matches none of the start values.
  return -1;
}

// Expects a newly built object and uses only its own accessors, so the start states are reached
// the way a caller would reach them.
void Prepare(SyncedMemory* mem, Start start) {
  switch (start) {
    case Start::kUninitialized: break;
    case Start::kAtCpu:
      WriteHost(mem->mutable_cpu_data(), StartValue(start));
      break;
    case Start::kAtGpu:
      WriteDevice(mem->mutable_gpu_data(), StartValue(start));
      break;
    case Start::kSynced:
      // The write must come before gpu_data(), which copies the host values over and leaves both
      // sides equal. In the other order the device would miss the 3.
      WriteHost(mem->mutable_cpu_data(), StartValue(start));
      mem->gpu_data();
      break;
  }
}

struct Transition {
  Start start;
  Call call;
  SyncedMemory::HeadState head_after;
};

// Builds a unique test name from letters only, as googletest requires: kCpuData from kAtGpu gives
// "CpuDataFromAtGpu". The arrays must stay in the order of the enumerators of Start and Call.
std::string Name(const Transition& t) {
  static const char* const starts[] = {"Uninitialized", "AtCpu", "AtGpu",
                                       "Synced"};
  static const char* const calls[] = {"CpuData",    "MutableCpuData",
                                      "GpuData",    "MutableGpuData",
                                      "SetCpuData", "SetGpuData"};
  return std::string(calls[static_cast<int>(t.call)]) + "From" +
         starts[static_cast<int>(t.start)];
}

// WithParamInterface is added to the existing fixture because TestWithParam would bring in a
// second ::testing::Test base.
class SyncedMemoryTransitionTest
    : public SyncedMemoryTest,
      public ::testing::WithParamInterface<Transition> {};

// After each call the side it asked for holds the newest values, and the head
// is as the table says.
TEST_P(SyncedMemoryTransitionTest, HeadAndValues) {
  const Transition t = GetParam();
  // The value 7 differs from all start values, 0 to 3, so seeing it proves that the adopted array
  // is being read.
  std::vector<float> foreign_host(kFloats, 7);
  void* foreign_device = nullptr;
  CUDA_CHECK(cudaMalloc(&foreign_device, kBytes));
  WriteDevice(foreign_device, 7);
  {
    // The inner block makes the destructor run before the adopted arrays are read again below.
    SyncedMemory mem(kBytes);
    Prepare(&mem, t.start);
    std::vector<float> seen;
    switch (t.call) {
      case Call::kCpuData: seen = ReadHost(mem.cpu_data()); break;
      case Call::kMutableCpuData:
        // A writable pointer must also show the newest values, not just fresh space: from kAtGpu
        // the host has to read 2 here although the head then moves to the CPU.
        seen = ReadHost(mem.mutable_cpu_data());
        break;
      case Call::kGpuData: seen = ReadDevice(mem.gpu_data()); break;
      case Call::kMutableGpuData:
        seen = ReadDevice(mem.mutable_gpu_data());
        break;
      case Call::kSetCpuData:
        mem.set_cpu_data(foreign_host.data());
        // Equal addresses show that the array itself was taken over, not its contents copied. The
        // reads that follow stay on the adopted side and must not move the head.
        EXPECT_EQ(mem.cpu_data(), foreign_host.data());
        seen = ReadHost(mem.cpu_data());
        break;
      case Call::kSetGpuData:
        mem.set_gpu_data(foreign_device);
        EXPECT_EQ(mem.gpu_data(), foreign_device);
        seen = ReadDevice(mem.gpu_data());
        break;
    }
    EXPECT_EQ(mem.head(), t.head_after);
    const bool adopted =
        t.call == Call::kSetCpuData || t.call == Call::kSetGpuData;
    EXPECT_EQ(seen,
              std::vector<float>(kFloats, adopted ? 7 : StartValue(t.start)));
  }
  // The object never frees an adopted array.
  EXPECT_EQ(ReadHost(foreign_host.data()), std::vector<float>(kFloats, 7));
  EXPECT_EQ(ReadDevice(foreign_device), std::vector<float>(kFloats, 7));
  // Ownership of the adopted array stayed with the test, so it has to free it.
  CUDA_CHECK(cudaFree(foreign_device));
}

constexpr SyncedMemory::HeadState kAtCpu = SyncedMemory::HEAD_AT_CPU;
constexpr SyncedMemory::HeadState kAtGpu = SyncedMemory::HEAD_AT_GPU;
constexpr SyncedMemory::HeadState kSynced = SyncedMemory::HEAD_SYNCED;

// Four rows per call, one for each start state. Reading the stale side ends in kSynced and reading
// a current side leaves the head alone, while writable access or adoption always leaves the head
// on its own side.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncedMemoryTransitionTest,
    ::testing::Values(
        Transition{Start::kUninitialized, Call::kCpuData, kAtCpu},
        Transition{Start::kAtCpu, Call::kCpuData, kAtCpu},
        Transition{Start::kAtGpu, Call::kCpuData, kSynced},
        Transition{Start::kSynced, Call::kCpuData, kSynced},
        Transition{Start::kUninitialized, Call::kMutableCpuData, kAtCpu},
        Transition{Start::kAtCpu, Call::kMutableCpuData, kAtCpu},
        Transition{Start::kAtGpu, Call::kMutableCpuData, kAtCpu},
        Transition{Start::kSynced, Call::kMutableCpuData, kAtCpu},
        Transition{Start::kUninitialized, Call::kGpuData, kAtGpu},
        Transition{Start::kAtCpu, Call::kGpuData, kSynced},
        Transition{Start::kAtGpu, Call::kGpuData, kAtGpu},
        Transition{Start::kSynced, Call::kGpuData, kSynced},
        Transition{Start::kUninitialized, Call::kMutableGpuData, kAtGpu},
        Transition{Start::kAtCpu, Call::kMutableGpuData, kAtGpu},
        Transition{Start::kAtGpu, Call::kMutableGpuData, kAtGpu},
        Transition{Start::kSynced, Call::kMutableGpuData, kAtGpu},
        Transition{Start::kUninitialized, Call::kSetCpuData, kAtCpu},
        Transition{Start::kAtCpu, Call::kSetCpuData, kAtCpu},
        Transition{Start::kAtGpu, Call::kSetCpuData, kAtCpu},
        Transition{Start::kSynced, Call::kSetCpuData, kAtCpu},
        Transition{Start::kUninitialized, Call::kSetGpuData, kAtGpu},
        Transition{Start::kAtCpu, Call::kSetGpuData, kAtGpu},
        Transition{Start::kAtGpu, Call::kSetGpuData, kAtGpu},
        Transition{Start::kSynced, Call::kSetGpuData, kAtGpu}),
    [](const ::testing::TestParamInfo<Transition>& info) {
      return Name(info.param);
    });

// ---- Copies -----------------------------------------------------------------

// A buffer of no bytes (the dims of a blob without axes) may get no pointer
// from either allocator; every move of its head is still well defined, in
// both modes and whichever side is asked first.
TEST_F(SyncedMemoryTest, ZeroBytesMoveLikeAnyBuffer) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    SyncedMemory host_first(0);
    host_first.mutable_cpu_data();
    EXPECT_EQ(host_first.head(), SyncedMemory::HEAD_AT_CPU);
    host_first.gpu_data();
    EXPECT_EQ(host_first.head(), SyncedMemory::HEAD_SYNCED);
    // Makes the device the newest side again, so that the following cpu_data() has to handle a
    // device-to-host move of zero bytes.
    host_first.mutable_gpu_data();
    host_first.cpu_data();
    EXPECT_EQ(host_first.head(), SyncedMemory::HEAD_SYNCED);

    // The reverse order: here the host is first asked for when the device already holds the head.
    SyncedMemory device_first(0);
    device_first.gpu_data();
    EXPECT_EQ(device_first.head(), SyncedMemory::HEAD_AT_GPU);
    device_first.cpu_data();
    EXPECT_EQ(device_first.head(), SyncedMemory::HEAD_SYNCED);
    EXPECT_EQ(device_first.size(), 0u);
  }
}

// Host memory allocated in CPU mode starts on a cache line whatever its
// size, so that vector loads and the products' packing never straddle one
// at the start of a blob.
TEST_F(SyncedMemoryTest, CpuHostMemoryIsCacheLineAligned) {
  // Set before the first cpu_data() call, since that is when the host memory is allocated.
  Kessra::set_mode(Kessra::CPU);
  for (size_t bytes :
       {size_t{1}, size_t{12}, kBytes, size_t{4100}, size_t{1} << 20}) {
    SyncedMemory mem(bytes);
    // The pointer is turned into an integer to test divisibility: address 128 passes, while 144
    // leaves a remainder of 16 and fails.
    const auto address = reinterpret_cast<std::uintptr_t>(mem.cpu_data());
    EXPECT_EQ(address % 64, 0u) << bytes << " bytes";
    // Writes as many whole floats as fit, which shows the buffer is usable up to its end: 4100
    // bytes take 1025 floats, 12 take 3, and 1 byte takes none.
    WriteHost(mem.mutable_cpu_data(), 1.5f, static_cast<int>(bytes / 4));
  }
}

// Writes after a pointer was handed out are not tracked, so a copy that did
// not happen shows as stale values on the other side.
TEST_F(SyncedMemoryTest, CopiesOncePerChangeOfSide) {
  SyncedMemory mem(kBytes);
  void* host = mem.mutable_cpu_data();
  WriteHost(host, 1);
  const void* device = mem.gpu_data();
  EXPECT_EQ(ReadDevice(device), std::vector<float>(kFloats, 1));
  // The head stays synced because this write goes through the old pointer. The device must
  // therefore keep its 1; a 5 there would reveal a second copy.
  WriteHost(host, 5);
  EXPECT_EQ(mem.gpu_data(), device);
  EXPECT_EQ(ReadDevice(device), std::vector<float>(kFloats, 1))
      << "a second read on the device copied again";
  EXPECT_EQ(mem.head(), SyncedMemory::HEAD_SYNCED);
}

TEST_F(SyncedMemoryTest, WritableDevicePointerAfterSyncMarksHostStale) {
  SyncedMemory mem(kBytes);
  void* host = mem.mutable_cpu_data();
  WriteHost(host, 1);
  mem.gpu_data();
  // Leaves 5 on the host and 1 on the device while both count as current, so the value read from
  // the device tells whether mutable_gpu_data() copied.
  WriteHost(host, 5);
  void* device = mem.mutable_gpu_data();
  EXPECT_EQ(mem.head(), SyncedMemory::HEAD_AT_GPU);
  EXPECT_EQ(ReadDevice(device), std::vector<float>(kFloats, 1))
      << "mutable_gpu_data copied from the host";
  // The device is now the newest side, so cpu_data() must replace the host's 5 with 2, in the same
  // host array as before.
  WriteDevice(device, 2);
  EXPECT_EQ(mem.cpu_data(), host);
  EXPECT_EQ(ReadHost(host), std::vector<float>(kFloats, 2));
  EXPECT_EQ(mem.head(), SyncedMemory::HEAD_SYNCED);
}

// ---- Asynchronous push
// ------------------------------------------------------------

TEST_F(SyncedMemoryTest, AsyncPushCopiesOnTheStream) {
  cudaStream_t stream;
  // A non-blocking stream does not synchronise implicitly with the default stream, so a plain
  // cudaMemcpy would not wait for work queued on it.
  CUDA_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  SyncedMemory mem(kBytes);
  WriteHost(mem.mutable_cpu_data(), 4);
  mem.async_gpu_push(stream);
  // The head already reads synced when the copy has merely been queued. A caller must wait for the
  // stream before relying on the device values, as the next line does.
  EXPECT_EQ(mem.head(), SyncedMemory::HEAD_SYNCED);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  EXPECT_EQ(ReadDevice(mem.gpu_data()), std::vector<float>(kFloats, 4));
  CUDA_CHECK(cudaStreamDestroy(stream));
}

// The DeathTest suffix makes googletest run this suite before the ordinary ones.
class SyncedMemoryDeathTest : public SyncedMemoryTest,
                              public ::testing::WithParamInterface<Start> {};

TEST_P(SyncedMemoryDeathTest, AsyncPushNeedsHeadAtCpu) {
  SyncedMemory mem(kBytes);
  Prepare(&mem, GetParam());
  // A null handle means the default stream; no stream has to be created because the check on the
  // head ends the process.
  cudaStream_t stream = nullptr;
  EXPECT_DEATH(mem.async_gpu_push(stream),
               "Check failed: head_ == HEAD_AT_CPU ");
}

// The three states the push must refuse; the accepted one, kAtCpu, is covered by the stream test
// above.
INSTANTIATE_TEST_SUITE_P(NotAtCpu, SyncedMemoryDeathTest,
                         ::testing::Values(Start::kUninitialized, Start::kAtGpu,
                                           Start::kSynced));

TEST_F(SyncedMemoryTest, FailuresStop) {
  SyncedMemory mem(kBytes);
  EXPECT_DEATH(mem.set_cpu_data(nullptr), "Check failed: data ");
  EXPECT_DEATH(mem.set_gpu_data(nullptr), "Check failed: data ");

  // Building the object with an impossible size must succeed, since nothing is allocated until a
  // side is asked for.
  SyncedMemory huge(SIZE_MAX);
  // The expected text is a regular expression, so the star in "*ptr" is escaped to match
  // literally.
  EXPECT_DEATH(huge.cpu_data(),
               "Check failed: \\*ptr host allocation of size " +
                   std::to_string(SIZE_MAX) + " failed");
}

}  // namespace
}  // namespace kessra
