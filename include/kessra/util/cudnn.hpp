// Status check and helpers shared by the cuDNN layer variants.
#ifndef KESSRA_UTIL_CUDNN_HPP_
#define KESSRA_UTIL_CUDNN_HPP_

#include "kessra/common.hpp"
#include "kessra_cudnn/cudnn.hpp"

namespace kessra {

using namespace ::kessra_cudnn;  // NOLINT: the cuDNN calls read as they are

// The name of a cuDNN status; the framework's own, used in preference to any
// library function of the same name.
const char* cudnnGetErrorString(cudnnStatus_t status);

namespace cudnn {

template <typename Dtype>
class dataType;

template <>
class dataType<float> {
 public:
  static const cudnnDataType_t type = CUDNN_DATA_FLOAT;
  static float oneval, zeroval;
  static const void *one, *zero;
};

template <>
class dataType<double> {
 public:
  static const cudnnDataType_t type = CUDNN_DATA_DOUBLE;
  static double oneval, zeroval;
  static const void *one, *zero;
};

}  // namespace cudnn
}  // namespace kessra

#define CUDNN_CHECK(condition)                           \
  do {                                                   \
    ::kessra::cudnnStatus_t status = condition;          \
    CHECK_EQ(status, CUDNN_STATUS_SUCCESS)               \
        << " " << ::kessra::cudnnGetErrorString(status); \
  } while (0)

namespace kessra {
namespace cudnn {

// Creates an unset tensor descriptor.
template <typename Dtype>
inline void newTensorDesc(cudnnTensorDescriptor_t* desc) {
  CUDNN_CHECK(cudnnCreateTensorDescriptor(desc));
}

// Describes a dense n x c x h x w tensor of Dtype in N, C, H, W order.
template <typename Dtype>
inline void setTensorShape4d(cudnnTensorDescriptor_t* desc, int n, int c, int h,
                             int w) {
  CUDNN_CHECK(cudnnSetTensor4dDescriptorEx(*desc, dataType<Dtype>::type, n, c,
                                           h, w, c * h * w, h * w, w, 1));
}

}  // namespace cudnn
}  // namespace kessra

#endif  // KESSRA_UTIL_CUDNN_HPP_
