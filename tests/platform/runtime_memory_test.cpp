// Device and pinned memory, copies and fills, pointer attributes, the
// allocation counters and injected allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kessra_host/control.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "support/host_device.hpp"

namespace kessra_host {
namespace {

using RuntimeMemoryTest = HostDeviceTest;

// kDevice means the device that is current when the buffer is made, and kOtherDevice means device
// 1, so a test using the latter needs at least two devices.
enum class Memory { kPageable, kPinned, kDevice, kOtherDevice };

const char* name(Memory m) {
  switch (m) {
    case Memory::kPageable: return "pageable";
    case Memory::kPinned: return "pinned";
    case Memory::kDevice: return "device";
    case Memory::kOtherDevice: return "other device";
  }
  // The four enumerators return inside the switch; this covers a value outside the enum, so that
  // control cannot run off the end of the function.
  return "?";
}

constexpr std::size_t kBytes = 16;

// One buffer of kBytes in the given kind of memory.
class Buffer {
 public:
  // Failures are reported with EXPECT because the ASSERT macros return from the enclosing
  // function, which a constructor does not permit. Whatever the kind, data_ ends up pointing to
  // kBytes writable through the runtime.
  explicit Buffer(Memory memory) : memory_(memory) {
    switch (memory) {
      case Memory::kPageable: data_ = pageable_; break;
      case Memory::kPinned:
        EXPECT_EQ(cudaSuccess, cudaMallocHost(&data_, kBytes));
        break;
      case Memory::kDevice:
        EXPECT_EQ(cudaSuccess, cudaMalloc(&data_, kBytes));
        break;
      case Memory::kOtherDevice:
        // The allocation goes to the current device, so device 1 is selected just for this call.
        // Afterwards device 0 is current, whichever device was selected before.
        EXPECT_EQ(cudaSuccess, cudaSetDevice(1));
        EXPECT_EQ(cudaSuccess, cudaMalloc(&data_, kBytes));
        EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
        break;
    }
    // Gives the buffer the known contents 0 to 15. Without this the pageable array would be read
    // uninitialised by a later bytes().
    fill(0);
  }
  // Pageable data is a member and needs no release. Device memory is freed by its pointer, so a
  // block on device 1 needs no switch of the current device.
  ~Buffer() {
    if (memory_ == Memory::kPinned) {
      EXPECT_EQ(cudaSuccess, cudaFreeHost(data_));
    }
    if (memory_ == Memory::kDevice || memory_ == Memory::kOtherDevice) {
      EXPECT_EQ(cudaSuccess, cudaFree(data_));
    }
  }
  // A copy would free the same allocation twice, and for pageable memory its data_ would point
  // into the original object.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* get() { return data_; }
  // Writes the rising sequence first, first + 1 and so on; fill(100) gives 100 to 115. The cast
  // wraps values past 255 round to 0.
  void fill(unsigned char first) {
    unsigned char bytes[kBytes];
    for (std::size_t i = 0; i < kBytes; ++i)
      bytes[i] = static_cast<unsigned char>(first + i);
    // cudaMemcpyDefault takes the direction from the pointers, so one call serves all four kinds
    // of memory. The staging array is ordinary host memory.
    ASSERT_EQ(cudaSuccess, cudaMemcpy(data_, bytes, kBytes, cudaMemcpyDefault));
  }
  std::vector<unsigned char> bytes() {
    std::vector<unsigned char> out(kBytes);
    // This has to be EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(cudaSuccess,
              cudaMemcpy(out.data(), data_, kBytes, cudaMemcpyDefault));
    return out;
  }

 private:
  Memory memory_;
  unsigned char pageable_[kBytes];
  // Points either to pageable_ or to an allocation this object owns; memory_ tells the destructor
  // which.
  void* data_ = nullptr;
};

TEST_F(RuntimeMemoryTest, CopyDirectionsAreCheckedAgainstThePointers) {
  set_device_count(2);
  using M = Memory;
  struct Case {
    cudaMemcpyKind kind;
    Memory dst;
    Memory src;
    cudaError_t expected;
  };
  // An explicit direction must match both pointers. Pinned memory counts as host memory here: it
  // is refused as the target of HostToDevice and as the source of DeviceToDevice. Device 1 is
  // accepted as a device side although device 0 is current. The kinds 5 and -1 name no direction
  // and give cudaErrorInvalidMemcpyDirection, even where the two pointers would fit together.
  const Case cases[] = {
      {cudaMemcpyHostToHost, M::kPageable, M::kPageable, cudaSuccess},
      {cudaMemcpyHostToHost, M::kPinned, M::kPageable, cudaSuccess},
      {cudaMemcpyHostToHost, M::kPageable, M::kDevice, cudaErrorInvalidValue},
      {cudaMemcpyHostToHost, M::kDevice, M::kPageable, cudaErrorInvalidValue},
      {cudaMemcpyHostToDevice, M::kDevice, M::kPageable, cudaSuccess},
      {cudaMemcpyHostToDevice, M::kDevice, M::kPinned, cudaSuccess},
      {cudaMemcpyHostToDevice, M::kOtherDevice, M::kPageable, cudaSuccess},
      {cudaMemcpyHostToDevice, M::kPageable, M::kPageable,
       cudaErrorInvalidValue},
      {cudaMemcpyHostToDevice, M::kPinned, M::kPageable, cudaErrorInvalidValue},
      {cudaMemcpyHostToDevice, M::kDevice, M::kDevice, cudaErrorInvalidValue},
      {cudaMemcpyDeviceToHost, M::kPageable, M::kDevice, cudaSuccess},
      {cudaMemcpyDeviceToHost, M::kPinned, M::kOtherDevice, cudaSuccess},
      {cudaMemcpyDeviceToHost, M::kPageable, M::kPageable,
       cudaErrorInvalidValue},
      {cudaMemcpyDeviceToHost, M::kDevice, M::kDevice, cudaErrorInvalidValue},
      {cudaMemcpyDeviceToDevice, M::kDevice, M::kOtherDevice, cudaSuccess},
      {cudaMemcpyDeviceToDevice, M::kOtherDevice, M::kDevice, cudaSuccess},
      {cudaMemcpyDeviceToDevice, M::kDevice, M::kPinned, cudaErrorInvalidValue},
      {cudaMemcpyDeviceToDevice, M::kPageable, M::kDevice,
       cudaErrorInvalidValue},
      {cudaMemcpyDefault, M::kDevice, M::kPageable, cudaSuccess},
      {cudaMemcpyDefault, M::kPageable, M::kDevice, cudaSuccess},
      {cudaMemcpyDefault, M::kOtherDevice, M::kDevice, cudaSuccess},
      {cudaMemcpyDefault, M::kPinned, M::kDevice, cudaSuccess},
      {cudaMemcpyDefault, M::kPageable, M::kPageable, cudaSuccess},
      {static_cast<cudaMemcpyKind>(5), M::kDevice, M::kDevice,
       cudaErrorInvalidMemcpyDirection},
      {static_cast<cudaMemcpyKind>(-1), M::kPageable, M::kPageable,
       cudaErrorInvalidMemcpyDirection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.kind << ": " << name(c.dst) << " <- " << name(c.src));
    // New buffers for each row keep an earlier copy from influencing the next one.
    Buffer dst(c.dst);
    Buffer src(c.src);
    // The source now holds 100 to 115 and the target 0 to 15, so a copy that happened and one that
    // did not can be told apart.
    src.fill(100);
    const std::vector<unsigned char> before = dst.bytes();
    for (bool async : {false, true}) {
      const cudaError_t error =
          async ? cudaMemcpyAsync(dst.get(), src.get(), kBytes, c.kind, nullptr)
                : cudaMemcpy(dst.get(), src.get(), kBytes, c.kind);
      EXPECT_EQ(c.expected, error);
      // Clears the error as well, so the asynchronous pass and the next row start without one.
      EXPECT_EQ(c.expected, cudaGetLastError());
      // A refused copy must leave the target as it was, not partly written.
      EXPECT_EQ(c.expected == cudaSuccess ? src.bytes() : before, dst.bytes());
    }
  }
}

TEST_F(RuntimeMemoryTest, CopiesAndFillsStayInsideTheirAllocation) {
  Buffer device(Memory::kDevice);
  Buffer pinned(Memory::kPinned);
  // Twice the buffer size, so the 17-byte copy from here stays inside the array and is refused
  // because of the 16-byte device allocation alone.
  unsigned char host[2 * kBytes] = {};
  auto* d = static_cast<unsigned char*>(device.get());
  auto* p = static_cast<unsigned char*>(pinned.get());
  struct Case {
    const char* what;
    cudaError_t error;
    cudaError_t expected;
  };
  // The runtime calls run while this table is being initialised, in order from top to bottom, and
  // the loop below just compares stored results. Ranges may touch the end of the 16 bytes but not
  // pass it: offset 8 plus 8 bytes ends at 16 and is accepted, offset 9 plus 8 ends at 17 and is
  // not; likewise memset at 12 takes 4 bytes but not 5. Null pointers are accepted when the length
  // is 0. Memset refuses host memory, pinned memory included.
  const Case cases[] = {
      {"whole", cudaMemcpy(host, d, kBytes, cudaMemcpyDeviceToHost),
       cudaSuccess},
      {"tail", cudaMemcpy(host, d + 8, 8, cudaMemcpyDeviceToHost), cudaSuccess},
      {"past end", cudaMemcpy(host, d + 9, 8, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
      {"too long", cudaMemcpy(d, host, kBytes + 1, cudaMemcpyHostToDevice),
       cudaErrorInvalidValue},
      {"pinned too long", cudaMemcpy(p, d, kBytes + 1, cudaMemcpyDefault),
       cudaErrorInvalidValue},
      {"nothing from null", cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDefault),
       cudaSuccess},
      {"null source", cudaMemcpy(host, nullptr, 4, cudaMemcpyDefault),
       cudaErrorInvalidValue},
      {"memset whole", cudaMemset(d, 7, kBytes), cudaSuccess},
      {"memset tail", cudaMemset(d + 12, 7, 4), cudaSuccess},
      {"memset past end", cudaMemset(d + 12, 7, 5), cudaErrorInvalidValue},
      {"memset host", cudaMemset(host, 7, 4), cudaErrorInvalidValue},
      {"memset pinned", cudaMemset(p, 7, 4), cudaErrorInvalidValue},
      {"memset nothing", cudaMemset(nullptr, 7, 0), cudaSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.error) << c.what;
}

TEST_F(RuntimeMemoryTest, MemsetSetsEveryByteToTheValue) {
  DeviceArray<unsigned char> array(std::vector<unsigned char>(10, 1));
  // Memset uses the low byte of the value: 0x1AB becomes 0xAB. Starting at offset 2 with length 5
  // it covers indices 2 to 6, so the ones at 0, 1 and 7 to 9 show that nothing outside was
  // touched.
  ASSERT_EQ(cudaSuccess, cudaMemset(array.get() + 2, 0x1AB, 5));
  EXPECT_EQ(
      (std::vector<unsigned char>{1, 1, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 1, 1, 1}),
      array.values());
}

TEST_F(RuntimeMemoryTest, FreeAcceptsOnlyWhatItsAllocatorReturned) {
  void* device = nullptr;
  void* pinned = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&device, 64));
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&pinned, 64));
  int on_stack = 0;
  struct Case {
    const char* what;
    // Both free functions have this signature, so one table can pair either of them with any
    // pointer.
    cudaError_t (*free)(void*);
    void* ptr;
    cudaError_t expected;
  };
  // Unlike a table of results, this one stores the function and the pointer, and the calls happen
  // in the loop. The order matters: the wrong frees come first and must leave both allocations
  // intact, or the later correct frees would fail. After a correct free the pointer is no longer
  // known, so repeating it is an error, while null is accepted by both functions.
  const Case cases[] = {
      {"null device", cudaFree, nullptr, cudaSuccess},
      {"null pinned", cudaFreeHost, nullptr, cudaSuccess},
      {"host as device", cudaFree, &on_stack, cudaErrorInvalidValue},
      {"interior", cudaFree, static_cast<char*>(device) + 8,
       cudaErrorInvalidValue},
      {"pinned as device", cudaFree, pinned, cudaErrorInvalidValue},
      {"device as pinned", cudaFreeHost, device, cudaErrorInvalidValue},
      {"host as pinned", cudaFreeHost, &on_stack, cudaErrorInvalidValue},
      {"device", cudaFree, device, cudaSuccess},
      {"device twice", cudaFree, device, cudaErrorInvalidValue},
      {"pinned", cudaFreeHost, pinned, cudaSuccess},
      {"pinned twice", cudaFreeHost, pinned, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, c.free(c.ptr)) << c.what;
  }
}

TEST_F(RuntimeMemoryTest, AllocationsBelongToTheCurrentDeviceAndFreeByPointer) {
  set_device_count(2);
  // The call counter is compared with its starting value, so calls made earlier do not matter.
  const std::uint64_t calls_before = cuda_malloc_calls();
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  void* on_one = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&on_one, 100));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  void* on_zero = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&on_zero, 30));
  EXPECT_EQ(calls_before + 2, cuda_malloc_calls());
  // Even a block of 100 bytes starts on a 256-byte boundary.
  EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(on_one) % 256);
  EXPECT_EQ(1u, live_device_allocations(0));
  // The counter holds the requested 30 bytes, not a size rounded up for alignment.
  EXPECT_EQ(30u, live_device_bytes(0));
  EXPECT_EQ(1u, live_device_allocations(1));
  EXPECT_EQ(100u, live_device_bytes(1));

  cudaPointerAttributes attributes;
  // Offset 99 is the last byte of the 100-byte block. An address inside a block is enough to find
  // its owner, although the free functions insist on the start address.
  ASSERT_EQ(cudaSuccess, cudaPointerGetAttributes(
                             &attributes, static_cast<char*>(on_one) + 99));
  EXPECT_EQ(cudaMemoryTypeDevice, attributes.type);
  EXPECT_EQ(1, attributes.device);

  // Device 0 is current; the memory of device 1 is still freed by pointer.
  ASSERT_EQ(cudaSuccess, cudaFree(on_one));
  EXPECT_EQ(0u, live_device_allocations(1));
  EXPECT_EQ(0u, live_device_bytes(1));
  ASSERT_EQ(cudaSuccess, cudaFree(on_zero));
  EXPECT_EQ(0u, live_device_bytes(0));
  int current = -1;
  ASSERT_EQ(cudaSuccess, cudaGetDevice(&current));
  // Freeing memory of device 1 must not change which device is current.
  EXPECT_EQ(0, current);
}

TEST_F(RuntimeMemoryTest, PointerAttributesTellTheKindOfMemory) {
  set_device_count(2);
  // Pinned memory is attributed to the device that was current when it was allocated. Device 1 is
  // selected for this buffer so that its row can expect 1 rather than the default 0.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  Buffer pinned(Memory::kPinned);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  Buffer device(Memory::kDevice);
  Buffer other(Memory::kOtherDevice);
  int on_stack = 0;
  struct Case {
    const void* ptr;
    cudaMemoryType type;
    int device;
    bool host_pointer;
    bool device_pointer;
  };
  // Pinned memory is reachable from both sides under the same address, so both pointers are set;
  // device memory has no host pointer. Stack memory and null are not errors: the query succeeds
  // and reports an unregistered pointer with device -2, which is no valid index.
  const Case cases[] = {
      {device.get(), cudaMemoryTypeDevice, 0, false, true},
      {static_cast<char*>(other.get()) + 3, cudaMemoryTypeDevice, 1, false,
       true},
      {pinned.get(), cudaMemoryTypeHost, 1, true, true},
      {&on_stack, cudaMemoryTypeUnregistered, -2, false, false},
      {nullptr, cudaMemoryTypeUnregistered, -2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptr);
    cudaPointerAttributes a;
    ASSERT_EQ(cudaSuccess, cudaPointerGetAttributes(&a, c.ptr));
    EXPECT_EQ(c.type, a.type);
    EXPECT_EQ(c.device, a.device);
    EXPECT_EQ(c.host_pointer ? c.ptr : nullptr, a.hostPointer);
    EXPECT_EQ(c.device_pointer ? c.ptr : nullptr, a.devicePointer);
  }
  EXPECT_EQ(cudaErrorInvalidValue,
            cudaPointerGetAttributes(nullptr, device.get()));
}

TEST_F(RuntimeMemoryTest, PinnedMemoryIsCountedApartFromDeviceMemory) {
  const std::uint64_t host_calls = cuda_malloc_host_calls();
  const std::uint64_t device_calls = cuda_malloc_calls();
  // Pinned totals are compared with their starting values, whereas the device count further down
  // is expected to be exactly 0, so the test needs device 0 to start without allocations.
  const std::size_t live = live_pinned_allocations();
  const std::size_t bytes = live_pinned_bytes();
  void* pinned = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&pinned, 40));
  EXPECT_EQ(host_calls + 1, cuda_malloc_host_calls());
  EXPECT_EQ(device_calls, cuda_malloc_calls());
  EXPECT_EQ(live + 1, live_pinned_allocations());
  EXPECT_EQ(bytes + 40, live_pinned_bytes());
  EXPECT_EQ(0u, live_device_allocations(0));
  ASSERT_EQ(cudaSuccess, cudaFreeHost(pinned));
  EXPECT_EQ(live, live_pinned_allocations());
  EXPECT_EQ(bytes, live_pinned_bytes());
}

TEST_F(RuntimeMemoryTest, ZeroBytesAllocateNothing) {
  // Starts as a non-null address, so the null expected below must have been written by the call.
  void* p = &p;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&p, 0));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(0u, live_device_allocations(0));
  // The cast gives the null argument the pointer type that cudaMalloc expects. A missing output
  // pointer is an error, while a size of 0 is not.
  EXPECT_EQ(cudaErrorInvalidValue, cudaMalloc(static_cast<void**>(nullptr), 8));
}

TEST_F(RuntimeMemoryTest, DeviceMemoryIsLimitedByTheDeviceSize) {
  cudaDeviceProp prop;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&prop, 0));
  // With 600 bytes in use, 401 more would make 1001 and fail, while 400 more make exactly 1000 and
  // fit. The limit therefore counts requested bytes without rounding, and the failed request
  // reserves nothing.
  prop.totalGlobalMem = 1000;
  set_device_properties(0, prop);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&first, 600));
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&second, 401));
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  ASSERT_EQ(cudaSuccess, cudaMalloc(&second, 400));
  EXPECT_EQ(cudaSuccess, cudaFree(first));
  EXPECT_EQ(cudaSuccess, cudaFree(second));
}

TEST_F(RuntimeMemoryTest, InjectedAllocationFailuresHitTheNextCalls) {
  // The two functions have separate failure counts: the failing cudaMalloc calls do not use up the
  // one set for cudaMallocHost.
  inject_failures(HostCall::kCudaMalloc, 2);
  inject_failures(HostCall::kCudaMallocHost, 1);
  void* p = nullptr;
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&p, 8));
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&p, 8));
  // An injected failure reaches the last error just as a real one does.
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMallocHost(&p, 8));
  // Both injected failures are used up by now, so the third call allocates normally.
  ASSERT_EQ(cudaSuccess, cudaMalloc(&p, 8));
  EXPECT_EQ(cudaSuccess, cudaFree(p));
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&p, 8));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(p));
  EXPECT_EQ(0u, live_device_allocations(0));
}

TEST_F(RuntimeMemoryTest, InjectedFailuresKeepToTheirScope) {
  struct Case {
    FailureScope scope;
    cudaError_t other_thread;
    cudaError_t this_thread;
  };
  // One failure is armed per row and the other thread allocates first. With kCallingThread it
  // passes that thread by and hits this one; with kAnyThread the other thread uses it up and this
  // one succeeds. Either way none is left for the next row.
  const Case cases[] = {
      {FailureScope::kCallingThread, cudaSuccess, cudaErrorMemoryAllocation},
      {FailureScope::kAnyThread, cudaErrorMemoryAllocation, cudaSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scope));
    inject_failures(HostCall::kCudaMalloc, 1, c.scope);
    cudaError_t other = cudaErrorUnknown;
    std::thread thread([&] {
      void* p = nullptr;
      other = cudaMalloc(&p, 8);
      // If the allocation failed, p is the null it started with, which cudaFree accepts.
      cudaFree(p);
    });
    // The join fixes the order. If both threads allocated at the same time, either could take the
    // kAnyThread failure.
    thread.join();
    EXPECT_EQ(c.other_thread, other);
    void* p = nullptr;
    EXPECT_EQ(c.this_thread, cudaMalloc(&p, 8));
    EXPECT_EQ(cudaSuccess, cudaFree(p));
  }
}

TEST_F(RuntimeMemoryTest, ClearingInjectedFailuresReachesEveryThread) {
  // This thread has ended before the clearing call, so its failures have to be removed from
  // outside.
  std::thread thread([] { inject_failures(HostCall::kCudaMalloc, 3); });
  thread.join();
  inject_failures(HostCall::kCudaMalloc, 3);
  inject_failures(HostCall::kCudaMallocHost, 3, FailureScope::kAnyThread);
  // One call has to drop what both threads armed, for both functions and for both ways of setting
  // the scope.
  clear_injected_failures();
  void* p = nullptr;
  // Three failures were armed from this thread for each function, so a single one left behind
  // would make an allocation here fail.
  EXPECT_EQ(cudaSuccess, cudaMalloc(&p, 8));
  EXPECT_EQ(cudaSuccess, cudaFree(p));
  EXPECT_EQ(cudaSuccess, cudaMallocHost(&p, 8));
  EXPECT_EQ(cudaSuccess, cudaFreeHost(p));
}

}  // namespace
}  // namespace kessra_host
