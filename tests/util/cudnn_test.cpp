// The cuDNN status names and helpers, and the contract of the project's
// cuDNN interface beyond what the layer variants exercise: operand checks,
// scaling factors and strided tensors.
#include "kessra/util/cudnn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

TEST(CuDNNTest, NamesEveryStatus) {
  // The index is the numeric status value, so the order matters: entry 3 must be
  // CUDNN_STATUS_BAD_PARAM, the same 3 the death test below finds in its message.
  const char* names[] = {
      "CUDNN_STATUS_SUCCESS",          "CUDNN_STATUS_NOT_INITIALIZED",
      "CUDNN_STATUS_ALLOC_FAILED",     "CUDNN_STATUS_BAD_PARAM",
      "CUDNN_STATUS_INTERNAL_ERROR",   "CUDNN_STATUS_INVALID_VALUE",
      "CUDNN_STATUS_ARCH_MISMATCH",    "CUDNN_STATUS_MAPPING_ERROR",
      "CUDNN_STATUS_EXECUTION_FAILED", "CUDNN_STATUS_NOT_SUPPORTED",
      "CUDNN_STATUS_LICENSE_ERROR"};
  for (int status = 0; status <= 10; ++status) {
    EXPECT_STREQ(names[status],
                 cudnnGetErrorString(static_cast<cudnnStatus_t>(status)));
  }
  // 11 is the first value past the table; it must yield the fallback text, not a read beyond the
  // known names.
  EXPECT_STREQ("Unknown cudnn status",
               cudnnGetErrorString(static_cast<cudnnStatus_t>(11)));
}

TEST(CuDNNDeathTest, StopsOnAFailedCall) {
  cudnnTensorDescriptor_t desc;
  cudnn::newTensorDesc<float>(&desc);
  // An extent of 0 makes the descriptor call return status 3, and the check around it ends the
  // process. The statement runs in a child process, so the parent's descriptor is untouched and
  // still has to be destroyed. The parentheses are escaped because the pattern is a regular
  // expression.
  EXPECT_DEATH(cudnn::setTensorShape4d<float>(&desc, 0, 1, 1, 1),
               "Check failed: status == CUDNN_STATUS_SUCCESS \\(3 vs. 0\\)  "
               "CUDNN_STATUS_BAD_PARAM");
  cudnnDestroyTensorDescriptor(desc);
}

// A handle and descriptors for the span of a test.
class CuDNNInterfaceTest : public ::testing::Test {
 protected:
  CuDNNInterfaceTest() {
    // The mode outlives the fixture, so the destructor sets it back to CPU for the tests that
    // follow.
    Kessra::set_mode(Kessra::GPU);
    CUDNN_CHECK(cudnnCreate(&handle_));
    cudnn::newTensorDesc<float>(&x_desc_);
    cudnn::newTensorDesc<float>(&y_desc_);
  }
  ~CuDNNInterfaceTest() override {
    cudnnDestroyTensorDescriptor(x_desc_);
    cudnnDestroyTensorDescriptor(y_desc_);
    cudnnDestroy(handle_);
    Kessra::set_mode(Kessra::CPU);
  }

  // Reads both descriptors as they are at the time of the call, so a test can reshape one and call
  // again.
  cudnnStatus_t Forward(const void* alpha, const void* beta) {
    return cudnnActivationForward(handle_, CUDNN_ACTIVATION_TANH, alpha,
                                  x_desc_, x_.gpu_data(), beta, y_desc_,
                                  y_.mutable_gpu_data());
  }

  cudnnHandle_t handle_;
  // Created without a shape: each test sets both before it expects a call to succeed.
  cudnnTensorDescriptor_t x_desc_, y_desc_;
  Blob<float> x_{std::vector<int>{2, 3}};
  Blob<float> y_{std::vector<int>{2, 3}};
};

TEST_F(CuDNNInterfaceTest, RefusesOperandsThatDoNotMatch) {
  const float one = 1, zero = 0;
  // Unset descriptors.
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM, Forward(&one, &zero));
  cudnn::setTensorShape4d<float>(&x_desc_, 2, 3, 1, 1);
  // The same six elements as x but other extents: an equal count is not enough.
  cudnn::setTensorShape4d<float>(&y_desc_, 3, 2, 1, 1);
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM, Forward(&one, &zero));
  cudnn::setTensorShape4d<double>(&y_desc_, 2, 3, 1, 1);
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM, Forward(&one, &zero));
  // Success here shows that the descriptors alone caused the refusals above.
  cudnn::setTensorShape4d<float>(&y_desc_, 2, 3, 1, 1);
  EXPECT_EQ(CUDNN_STATUS_SUCCESS, Forward(&one, &zero));
  // Called directly, since Forward always passes the tanh mode.
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM,
            cudnnActivationForward(
                handle_, static_cast<cudnnActivationMode_t>(7), &one, x_desc_,
                x_.gpu_data(), &zero, y_desc_, y_.mutable_gpu_data()));
  // Extents and strides must be positive, the data type known.
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM,
            cudnnSetTensor4dDescriptorEx(x_desc_, CUDNN_DATA_FLOAT, 1, 1, 1, 1,
                                         1, 1, 1, 0));
  EXPECT_EQ(
      CUDNN_STATUS_BAD_PARAM,
      cudnnSetTensor4dDescriptorEx(x_desc_, static_cast<cudnnDataType_t>(5), 1,
                                   1, 1, 1, 1, 1, 1, 1));
}

TEST_F(CuDNNInterfaceTest, BlendsWithTheOldOutput) {
  // y = alpha * tanh(x) + beta * y; with beta 0 the old y, NaN included, is
  // not read.
  cudnn::setTensorShape4d<float>(&x_desc_, 2, 3, 1, 1);
  cudnn::setTensorShape4d<float>(&y_desc_, 2, 3, 1, 1);
  SetData(&x_, {0, 0.5, -0.5, 1, 2, -2});
  const float alpha = 2, half = 0.5, zero = 0;
  SetData(&y_, {1, 1, 1, 1, 1, 1});
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, Forward(&alpha, &half));
  std::vector<double> expected;
  for (double x : {0.0, 0.5, -0.5, 1.0, 2.0, -2.0}) {
    // The old y is 1 everywhere, so beta * y adds 0.5: x = 0.5 gives 2 * 0.46212 + 0.5 = 1.42423.
    expected.push_back(2 * std::tanh(x) + 0.5);
  }
  EXPECT_TRUE(ValuesNear(expected, Data(y_), 1e-6));
  // 0 * NaN is NaN, so multiplying the old y by beta, even a zero one, would spoil the result.
  SetData(&y_, std::vector<double>(6, NAN));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, Forward(&alpha, &zero));
  // Takes out the share of the old y, leaving 2 * tanh(x).
  for (double& e : expected) e -= 0.5;
  EXPECT_TRUE(ValuesNear(expected, Data(y_), 1e-6));
}

TEST_F(CuDNNInterfaceTest, FollowsTheStrides) {
  // x is (1, 3, 1, 2) stored with C fastest; y is packed.
  cudnnSetTensor4dDescriptorEx(x_desc_, CUDNN_DATA_FLOAT, 1, 3, 1, 2, 6, 1, 6,
                               3);
  // Packed y puts (c, w) at 2 * c + w, while x has it at c + 3 * w: channel 2 of position 1 is
  // element 5 in both, but channel 1 of position 0 is element 2 in y and element 1 in x.
  cudnn::setTensorShape4d<float>(&y_desc_, 1, 3, 1, 2);
  // Position w 0 holds (1, 2, 3), position w 1 holds (3, 2, 1).
  SetData(&x_, {1, 2, 3, 3, 2, 1});
  const float one = 1, zero = 0;
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSoftmaxForward(handle_, CUDNN_SOFTMAX_ACCURATE,
                                CUDNN_SOFTMAX_MODE_CHANNEL, &one, x_desc_,
                                x_.gpu_data(), &zero, y_desc_,
                                y_.mutable_gpu_data()));
  // Listed in y's order, channel by channel: the softmax of (1, 2, 3) is at elements 0, 2 and 4,
  // that of (3, 2, 1) at 1, 3 and 5. Reading x as packed would take (1, 3, 2) for position 0 and
  // give 0.6652410 at element 2.
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.0900306, 0.6652410, 0.2447285,
                                             0.2447285, 0.6652410, 0.0900306},
                         Data(y_), 1e-6));
}

}  // namespace
}  // namespace kessra
