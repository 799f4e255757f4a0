// What the host device layer's tests share: a fixture that starts every test
// on a fresh one-device machine, and device arrays that copy in and out.
#ifndef KESSRA_TESTS_SUPPORT_HOST_DEVICE_HPP_
#define KESSRA_TESTS_SUPPORT_HOST_DEVICE_HPP_

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "kessra_host/control.hpp"
#include "kessra_host/cuda_runtime.hpp"

namespace kessra_host {

class HostDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  static void Reset() {
    set_device_count(1);
    clear_injected_failures();
    set_launch_threads(0);
    set_parallel_launch_minimum(0);
    cudaGetLastError();
  }
};

// An array in the memory of the device current at its construction.
template <typename T>
class DeviceArray {
 public:
  explicit DeviceArray(std::size_t size) : size_(size) {
    EXPECT_EQ(cudaSuccess, cudaMalloc(&data_, size * sizeof(T)));
  }
  explicit DeviceArray(const std::vector<T>& values)
      : DeviceArray(values.size()) {
    EXPECT_EQ(cudaSuccess, cudaMemcpy(data_, values.data(), size_ * sizeof(T),
                                      cudaMemcpyHostToDevice));
  }
  ~DeviceArray() { EXPECT_EQ(cudaSuccess, cudaFree(data_)); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  T* get() const { return data_; }
  std::vector<T> values() const {
    std::vector<T> out(size_);
    EXPECT_EQ(cudaSuccess, cudaMemcpy(out.data(), data_, size_ * sizeof(T),
                                      cudaMemcpyDeviceToHost));
    return out;
  }
  void set(const std::vector<T>& values) {
    ASSERT_EQ(values.size(), size_);
    EXPECT_EQ(cudaSuccess, cudaMemcpy(data_, values.data(), size_ * sizeof(T),
                                      cudaMemcpyHostToDevice));
  }

 private:
  std::size_t size_;
  T* data_ = nullptr;
};

}  // namespace kessra_host

#endif  // KESSRA_TESTS_SUPPORT_HOST_DEVICE_HPP_
