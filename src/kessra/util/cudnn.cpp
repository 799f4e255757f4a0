/*
 * Turns cuDNN status codes into names for messages, and defines the constants 1 and 0 in float and
 * double together with untyped pointers to them.
 */
#include "kessra/util/cudnn.hpp"

namespace kessra {

const char* cudnnGetErrorString(cudnnStatus_t status) {
  // The switch compares plain numbers, so a code outside the list, such as 11, reaches the
  // fallback text below.
  switch (static_cast<int>(status)) {
    case 0: return "CUDNN_STATUS_SUCCESS";
    case 1: return "CUDNN_STATUS_NOT_INITIALIZED";
    case 2: return "CUDNN_STATUS_ALLOC_FAILED";
    case 3: return "CUDNN_STATUS_BAD_PARAM";
    case 4: return "CUDNN_STATUS_INTERNAL_ERROR";
    case 5: return "CUDNN_STATUS_INVALID_VALUE";
    case 6: return "CUDNN_STATUS_ARCH_MISMATCH";
    case 7: return "CUDNN_STATUS_MAPPING_ERROR";
    case 8: return "CUDNN_STATUS_EXECUTION_FAILED";
    case 9: return "CUDNN_STATUS_NOT_SUPPORTED";
    case 10: return "CUDNN_STATUS_LICENSE_ERROR";
  }
  return "Unknown cudnn status";
}

namespace cudnn {

float dataType<float>::oneval = 1.0;
float dataType<float>::zeroval = 0.0;
// cuDNN takes scalars by address, so the pointer refers to a static member, which stays valid for
// the whole run.
const void* dataType<float>::one = static_cast<void*>(&dataType<float>::oneval);
const void* dataType<float>::zero =
    static_cast<void*>(&dataType<float>::zeroval);

double dataType<double>::oneval = 1.0;
double dataType<double>::zeroval = 0.0;
const void* dataType<double>::one =
    static_cast<void*>(&dataType<double>::oneval);
const void* dataType<double>::zero =
    static_cast<void*>(&dataType<double>::zeroval);

}  // namespace cudnn
}  // namespace kessra
