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
  static float oneval, zeroval;
  static const void *one, *zero;
};

template <>
class dataType<double> {
 public:
  static double oneval, zeroval;
  static const void *one, *zero;
};

}  // namespace cudnn
}  // namespace kessra

#define CUDNN_CHECK(condition)                                  \
  do {                                                          \
    ::kessra::cudnnStatus_t status = condition;                 \
    CHECK_EQ(status, CUDNN_STATUS_SUCCESS)                      \
        << " " << ::kessra::cudnnGetErrorString(status);        \
  } while (0)

#endif  // KESSRA_UTIL_CUDNN_HPP_
