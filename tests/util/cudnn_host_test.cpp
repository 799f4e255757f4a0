// The host cuDNN refuses the memory a GPU could not use, with the status a
// GPU gives: a host pointer, an allocation too short for its tensor, memory of
// another device without peer access, or a handle of another device, each
// fail the call with CUDNN_STATUS_EXECUTION_FAILED and write nothing; a
// scaling factor in device memory is CUDNN_STATUS_BAD_PARAM. No failure
// leaves a runtime error pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kessra/util/cudnn.hpp"
#include "kessra_host/control.hpp"
#include "kessra_host/cuda_runtime.hpp"

namespace kessra {
namespace {

constexpr int kCount = 6;  // every tensor is (2, 3, 1, 1)
constexpr int kMaxTensors = 5;

// A 1 x 1 window keeps the shape; the descriptors live as long as the test
// program.
cudnnPoolingDescriptor_t PoolingDesc(cudnnPoolingMode_t mode) {
  cudnnPoolingDescriptor_t desc = nullptr;
  EXPECT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreatePoolingDescriptor(&desc));
  EXPECT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetPooling2dDescriptor(desc, mode, 1, 1, 0, 0, 1, 1));
  return desc;
}

cudnnLRNDescriptor_t LRNDesc() {
  cudnnLRNDescriptor_t desc = nullptr;
  EXPECT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreateLRNDescriptor(&desc));
  EXPECT_EQ(CUDNN_STATUS_SUCCESS, cudnnSetLRNDescriptor(desc, 3, 1, 0.75, 1));
  return desc;
}

// One call of the interface over up to five tensors of the same shape, given
// in its argument order; the last one or two are written.
struct Call {
  std::string name;
  int num_tensors;
  std::function<cudnnStatus_t(cudnnHandle_t, cudnnTensorDescriptor_t,
                              const void*, const void*, void* const*)>
      run;
};

const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      {"activation forward", 2,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         return cudnnActivationForward(h, CUDNN_ACTIVATION_RELU, alpha, d, p[0],
                                       beta, d, p[1]);
       }},
      {"activation backward", 4,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         return cudnnActivationBackward(h, CUDNN_ACTIVATION_RELU, alpha, d,
                                        p[0], d, p[1], d, p[2], beta, d, p[3]);
       }},
      {"softmax forward", 2,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         return cudnnSoftmaxForward(h, CUDNN_SOFTMAX_ACCURATE,
                                    CUDNN_SOFTMAX_MODE_CHANNEL, alpha, d, p[0],
                                    beta, d, p[1]);
       }},
      {"softmax backward", 3,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         return cudnnSoftmaxBackward(h, CUDNN_SOFTMAX_ACCURATE,
                                     CUDNN_SOFTMAX_MODE_CHANNEL, alpha, d, p[0],
                                     d, p[1], beta, d, p[2]);
       }},
      {"max pooling forward", 2,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         static cudnnPoolingDescriptor_t pool = PoolingDesc(CUDNN_POOLING_MAX);
         return cudnnPoolingForward(h, pool, alpha, d, p[0], beta, d, p[1]);
       }},
      {"max pooling backward", 4,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         static cudnnPoolingDescriptor_t pool = PoolingDesc(CUDNN_POOLING_MAX);
         return cudnnPoolingBackward(h, pool, alpha, d, p[0], d, p[1], d, p[2],
                                     beta, d, p[3]);
       }},
      {"average pooling backward", 4,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         static cudnnPoolingDescriptor_t pool =
             PoolingDesc(CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING);
         return cudnnPoolingBackward(h, pool, alpha, d, p[0], d, p[1], d, p[2],
                                     beta, d, p[3]);
       }},
      {"cross-channel LRN forward", 2,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         static cudnnLRNDescriptor_t lrn = LRNDesc();
         return cudnnLRNCrossChannelForward(h, lrn,
                                            CUDNN_LRN_CROSS_CHANNEL_DIM1, alpha,
                                            d, p[0], beta, d, p[1]);
       }},
      {"cross-channel LRN backward", 4,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         static cudnnLRNDescriptor_t lrn = LRNDesc();
         return cudnnLRNCrossChannelBackward(
             h, lrn, CUDNN_LRN_CROSS_CHANNEL_DIM1, alpha, d, p[0], d, p[1], d,
             p[2], beta, d, p[3]);
       }},
      // The scratch tensors are written too.
      {"divisive normalization forward", 4,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         static cudnnLRNDescriptor_t lrn = LRNDesc();
         return cudnnDivisiveNormalizationForward(
             h, lrn, CUDNN_DIVNORM_PRECOMPUTED_MEANS, alpha, d, p[0], nullptr,
             p[1], p[2], beta, d, p[3]);
       }},
      {"divisive normalization backward", 5,
       [](cudnnHandle_t h, cudnnTensorDescriptor_t d, const void* alpha,
          const void* beta, void* const* p) {
         static cudnnLRNDescriptor_t lrn = LRNDesc();
         return cudnnDivisiveNormalizationBackward(
             h, lrn, CUDNN_DIVNORM_PRECOMPUTED_MEANS, alpha, d, p[0], nullptr,
             p[1], p[2], p[3], beta, d, p[4], nullptr);
       }},
  };
  return calls;
}

// Device memory of the current device holding `count` floats of 7.
float* DeviceFloats(int count) {
  float* p = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&p, count * sizeof(float)));
  const std::vector<float> sevens(count, 7);
  EXPECT_EQ(cudaSuccess, cudaMemcpy(p, sevens.data(), count * sizeof(float),
                                    cudaMemcpyHostToDevice));
  return p;
}

std::vector<float> Read(const float* p, int count) {
  std::vector<float> values(count);
  EXPECT_EQ(cudaSuccess, cudaMemcpy(values.data(), p, count * sizeof(float),
                                    cudaMemcpyDeviceToHost));
  return values;
}

// A handle of device 0 and a (2, 3, 1, 1) float descriptor.
class CuDNNHostMemoryTest : public ::testing::Test {
 protected:
  CuDNNHostMemoryTest() {
    kessra_host::set_device_count(2);
    EXPECT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreate(&handle_));
    cudnn::newTensorDesc<float>(&desc_);
    cudnn::setTensorShape4d<float>(&desc_, 2, 3, 1, 1);
  }
  ~CuDNNHostMemoryTest() override {
    cudnnDestroyTensorDescriptor(desc_);
    cudnnDestroy(handle_);
    kessra_host::set_device_count(1);
    cudaGetLastError();
  }

  // Runs `call` on the tensors; device 0 is current unless the test
  // changed it.
  cudnnStatus_t Run(const Call& call, void* const* tensors) {
    const float one = 1, zero = 0;
    return call.run(handle_, desc_, &one, &zero, tensors);
  }

  cudnnHandle_t handle_ = nullptr;
  cudnnTensorDescriptor_t desc_ = nullptr;
};

TEST_F(CuDNNHostMemoryTest, RefusesMemoryAKernelCannotReach) {
  std::vector<float> host(kCount, 7);
  float* short_allocation = DeviceFloats(kCount - 1);
  for (const Call& call : Calls()) {
    for (int bad = 0; bad < call.num_tensors; ++bad) {
      for (void* unreachable : {static_cast<void*>(host.data()),
                                static_cast<void*>(short_allocation)}) {
        SCOPED_TRACE(
            ::testing::Message()
            << call.name << ", tensor " << bad
            << (unreachable == host.data() ? " in host memory" : " too short"));
        float* device[kMaxTensors];
        void* tensors[kMaxTensors];
        for (int i = 0; i < kMaxTensors; ++i) {
          device[i] = DeviceFloats(kCount);
          tensors[i] = device[i];
        }
        tensors[bad] = unreachable;
        EXPECT_EQ(CUDNN_STATUS_EXECUTION_FAILED, Run(call, tensors));
        EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
        // Nothing is written, where the call could reach or not.
        EXPECT_EQ(std::vector<float>(kCount, 7), host);
        EXPECT_EQ(std::vector<float>(kCount - 1, 7),
                  Read(short_allocation, kCount - 1));
        for (int i = 0; i < kMaxTensors; ++i) {
          EXPECT_EQ(std::vector<float>(kCount, 7), Read(device[i], kCount));
          EXPECT_EQ(cudaSuccess, cudaFree(device[i]));
        }
      }
    }
  }
  EXPECT_EQ(cudaSuccess, cudaFree(short_allocation));
}

TEST_F(CuDNNHostMemoryTest, ReachesPinnedMemoryAndEnabledPeers) {
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    void* pinned[kMaxTensors];
    for (void*& p : pinned) {
      ASSERT_EQ(cudaSuccess, cudaMallocHost(&p, kCount * sizeof(float)));
      std::fill(static_cast<float*>(p), static_cast<float*>(p) + kCount, 1.0f);
    }
    EXPECT_EQ(CUDNN_STATUS_SUCCESS, Run(call, pinned));
    for (void* p : pinned) EXPECT_EQ(cudaSuccess, cudaFreeHost(p));
  }
  // Memory of device 1, run from device 0: reachable only once device 0 has
  // enabled access to it.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  float* device[kMaxTensors];
  void* tensors[kMaxTensors];
  for (int i = 0; i < kMaxTensors; ++i) {
    device[i] = DeviceFloats(kCount);
    tensors[i] = device[i];
  }
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(CUDNN_STATUS_EXECUTION_FAILED, Run(call, tensors));
  }
  ASSERT_EQ(cudaSuccess, cudaDeviceEnablePeerAccess(1, 0));
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(CUDNN_STATUS_SUCCESS, Run(call, tensors));
  }
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  for (float* p : device) EXPECT_EQ(cudaSuccess, cudaFree(p));
}

TEST_F(CuDNNHostMemoryTest, RunsOnlyOnTheDeviceOfItsHandle) {
  // Memory of device 1 with device 1 current: reachable, but the handle
  // belongs to device 0.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  float* device[kMaxTensors];
  void* tensors[kMaxTensors];
  for (int i = 0; i < kMaxTensors; ++i) {
    device[i] = DeviceFloats(kCount);
    tensors[i] = device[i];
  }
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(CUDNN_STATUS_EXECUTION_FAILED, Run(call, tensors));
    EXPECT_EQ(std::vector<float>(kCount, 7), Read(device[1], kCount));
  }
  // A machine that has lost its devices runs nothing either, and the failed
  // device query is not left for the caller.
  kessra_host::set_device_count(0);
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(CUDNN_STATUS_EXECUTION_FAILED, Run(call, tensors));
    EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  }
  kessra_host::set_device_count(2);
  for (float* p : device) EXPECT_EQ(cudaSuccess, cudaFree(p));
}

// A handle takes only streams its kernels could run on: those of its own
// device, and the null stream.
TEST_F(CuDNNHostMemoryTest, TakesOnlyStreamsOfTheDeviceOfItsHandle) {
  cudaStream_t own = nullptr, other = nullptr, destroyed = nullptr;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&own));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&destroyed));
  ASSERT_EQ(cudaSuccess, cudaStreamDestroy(destroyed));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&other));
  // Device 1 is current, yet the handle's device decides.
  EXPECT_EQ(CUDNN_STATUS_SUCCESS, cudnnSetStream(handle_, own));
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM, cudnnSetStream(handle_, other));
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM, cudnnSetStream(handle_, destroyed));
  EXPECT_EQ(CUDNN_STATUS_SUCCESS, cudnnSetStream(handle_, nullptr));
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM, cudnnSetStream(nullptr, own));
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(other));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(own));
}

TEST_F(CuDNNHostMemoryTest, ScalingFactorsAreHostMemory) {
  float* device[kMaxTensors];
  void* tensors[kMaxTensors];
  for (int i = 0; i < kMaxTensors; ++i) {
    device[i] = DeviceFloats(kCount);
    tensors[i] = device[i];
  }
  float* device_scalar = DeviceFloats(1);
  const float host_scalar = 1;
  for (const Call& call : Calls()) {
    SCOPED_TRACE(call.name);
    EXPECT_EQ(CUDNN_STATUS_BAD_PARAM,
              call.run(handle_, desc_, device_scalar, &host_scalar, tensors));
    EXPECT_EQ(CUDNN_STATUS_BAD_PARAM,
              call.run(handle_, desc_, &host_scalar, device_scalar, tensors));
    EXPECT_EQ(CUDNN_STATUS_SUCCESS,
              call.run(handle_, desc_, &host_scalar, &host_scalar, tensors));
  }
  EXPECT_EQ(cudaSuccess, cudaFree(device_scalar));
  for (float* p : device) EXPECT_EQ(cudaSuccess, cudaFree(p));
}

}  // namespace
}  // namespace kessra
