// The project's cuDNN interface: the version-3 calls the framework's cuDNN
// layer variants make. The host build implements them on the host; the cuda
// build adapts them onto the installed cuDNN. Everything lives in its own
// namespace so that no name clashes with the library's.
#ifndef KESSRA_CUDNN_CUDNN_HPP_
#define KESSRA_CUDNN_CUDNN_HPP_

namespace kessra_cudnn {

// Status values of the version-3 interface; the adapter maps the installed
// library's statuses onto them.
enum cudnnStatus_t {
  CUDNN_STATUS_SUCCESS = 0,
  CUDNN_STATUS_NOT_INITIALIZED = 1,
  CUDNN_STATUS_ALLOC_FAILED = 2,
  CUDNN_STATUS_BAD_PARAM = 3,
  CUDNN_STATUS_INTERNAL_ERROR = 4,
  CUDNN_STATUS_INVALID_VALUE = 5,
  CUDNN_STATUS_ARCH_MISMATCH = 6,
  CUDNN_STATUS_MAPPING_ERROR = 7,
  CUDNN_STATUS_EXECUTION_FAILED = 8,
  CUDNN_STATUS_NOT_SUPPORTED = 9,
  CUDNN_STATUS_LICENSE_ERROR = 10
};

}  // namespace kessra_cudnn

#endif  // KESSRA_CUDNN_CUDNN_HPP_
