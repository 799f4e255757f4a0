// The project's cuDNN interface: the version-3 calls the framework's cuDNN
// layer variants make. The host build implements them on the host; the cuda
// build adapts them onto the installed cuDNN. Everything lives in its own
// namespace so that no name clashes with the library's.
//
// Every call follows the version-3 contract: data pointers are device
// memory, scaling factors are host pointers to a value of the tensors'
// element type, and results are written as alpha * op(...) + beta * out,
// where beta == 0 overwrites the output without reading it.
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

// The element types the framework computes in.
enum cudnnDataType_t { CUDNN_DATA_FLOAT = 0, CUDNN_DATA_DOUBLE = 1 };

enum cudnnActivationMode_t {
  CUDNN_ACTIVATION_SIGMOID = 0,
  CUDNN_ACTIVATION_RELU = 1,
  CUDNN_ACTIVATION_TANH = 2
};

// The softmax variant the framework uses, numbered as in the version-3
// interface: the maximum along C is subtracted before exponentiation...
enum cudnnSoftmaxAlgorithm_t { CUDNN_SOFTMAX_ACCURATE = 1 };

// ...and the softmax runs over C separately at every (n, h, w).
enum cudnnSoftmaxMode_t { CUDNN_SOFTMAX_MODE_CHANNEL = 1 };

// Opaque state behind a handle and a tensor descriptor; each build defines
// its own.
struct Context;
struct TensorDescriptor;
typedef Context* cudnnHandle_t;
typedef TensorDescriptor* cudnnTensorDescriptor_t;

// A handle bound to the calling thread's current device. Without a usable
// device it fails with CUDNN_STATUS_NOT_INITIALIZED.
cudnnStatus_t cudnnCreate(cudnnHandle_t* handle);
cudnnStatus_t cudnnDestroy(cudnnHandle_t handle);

// A tensor descriptor is created unset; every operation refuses an unset one
// with CUDNN_STATUS_BAD_PARAM.
cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* desc);
// Extents must be positive and strides at least 1.
cudnnStatus_t cudnnSetTensor4dDescriptorEx(cudnnTensorDescriptor_t desc,
                                           cudnnDataType_t data_type, int n,
                                           int c, int h, int w, int n_stride,
                                           int c_stride, int h_stride,
                                           int w_stride);
cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t desc);

// dest = alpha * f(src) + beta * dest, element by element; source and
// destination must have the same extents and data type and may be the same
// memory.
cudnnStatus_t cudnnActivationForward(
    cudnnHandle_t handle, cudnnActivationMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t src_desc, const void* src_data,
    const void* beta, const cudnnTensorDescriptor_t dest_desc, void* dest_data);

// dest_diff = alpha * f'(...) * src_diff + beta * dest_diff, where src is the
// forward output y, src_diff its gradient and dest the forward input x.
cudnnStatus_t cudnnActivationBackward(
    cudnnHandle_t handle, cudnnActivationMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t src_desc, const void* src_data,
    const cudnnTensorDescriptor_t src_diff_desc, const void* src_diff_data,
    const cudnnTensorDescriptor_t dest_desc, const void* dest_data,
    const void* beta, const cudnnTensorDescriptor_t dest_diff_desc,
    void* dest_diff_data);

// dest = alpha * softmax over C of src + beta * dest.
cudnnStatus_t cudnnSoftmaxForward(cudnnHandle_t handle,
                                  cudnnSoftmaxAlgorithm_t algorithm,
                                  cudnnSoftmaxMode_t mode, const void* alpha,
                                  const cudnnTensorDescriptor_t src_desc,
                                  const void* src_data, const void* beta,
                                  const cudnnTensorDescriptor_t dest_desc,
                                  void* dest_data);

// With y = src and dy = src_diff: dest_diff = alpha * y * (dy - sum over C
// of dy * y) + beta * dest_diff.
cudnnStatus_t cudnnSoftmaxBackward(cudnnHandle_t handle,
                                   cudnnSoftmaxAlgorithm_t algorithm,
                                   cudnnSoftmaxMode_t mode, const void* alpha,
                                   const cudnnTensorDescriptor_t src_desc,
                                   const void* src_data,
                                   const cudnnTensorDescriptor_t src_diff_desc,
                                   const void* src_diff_data, const void* beta,
                                   const cudnnTensorDescriptor_t dest_diff_desc,
                                   void* dest_diff_data);

}  // namespace kessra_cudnn

#endif  // KESSRA_CUDNN_CUDNN_HPP_
