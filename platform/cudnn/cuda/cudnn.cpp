// The project's cuDNN interface adapted onto the installed cuDNN. The
// installed library's names are written with a leading :: throughout; an
// unqualified name is always the project's own.
#include <cudnn.h>

#include <new>

#include "kessra_cudnn/cudnn.hpp"

namespace kessra_cudnn {

struct Context {
  ::cudnnHandle_t handle;
  // Later interfaces take the activation function as a descriptor; one per
  // handle is set to the mode of each call.
  ::cudnnActivationDescriptor_t activation;
};

struct TensorDescriptor {
  ::cudnnTensorDescriptor_t desc;
};

namespace {

// The installed library groups its statuses in categories of a thousand;
// each maps onto the version-3 value of the same meaning.
cudnnStatus_t FromLibrary(::cudnnStatus_t status) {
  switch (status) {
    case ::CUDNN_STATUS_SUCCESS:
      return CUDNN_STATUS_SUCCESS;
    case ::CUDNN_STATUS_NOT_INITIALIZED:
      return CUDNN_STATUS_NOT_INITIALIZED;
    case ::CUDNN_STATUS_LICENSE_ERROR:
      return CUDNN_STATUS_LICENSE_ERROR;
    case ::CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED:
    case ::CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED:
      return CUDNN_STATUS_ALLOC_FAILED;
    case ::CUDNN_STATUS_NOT_SUPPORTED_ARCH_MISMATCH:
      return CUDNN_STATUS_ARCH_MISMATCH;
    case ::CUDNN_STATUS_INTERNAL_ERROR_TEXTURE_CREATION_FAILED:
      return CUDNN_STATUS_MAPPING_ERROR;
    default:
      break;
  }
  const int code = static_cast<int>(status);
  if (code == 2001) return CUDNN_STATUS_INVALID_VALUE;
  switch (code / 1000 * 1000) {
    case 2000:
      return CUDNN_STATUS_BAD_PARAM;
    case 3000:
      return CUDNN_STATUS_NOT_SUPPORTED;
    case 5000:
      return CUDNN_STATUS_EXECUTION_FAILED;
    default:
      return CUDNN_STATUS_INTERNAL_ERROR;
  }
}

bool ToLibrary(cudnnDataType_t type, ::cudnnDataType_t* out) {
  switch (type) {
    case CUDNN_DATA_FLOAT:
      *out = ::CUDNN_DATA_FLOAT;
      return true;
    case CUDNN_DATA_DOUBLE:
      *out = ::CUDNN_DATA_DOUBLE;
      return true;
  }
  return false;
}

bool ToLibrary(cudnnActivationMode_t mode, ::cudnnActivationMode_t* out) {
  switch (mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      *out = ::CUDNN_ACTIVATION_SIGMOID;
      return true;
    case CUDNN_ACTIVATION_RELU:
      *out = ::CUDNN_ACTIVATION_RELU;
      return true;
    case CUDNN_ACTIVATION_TANH:
      *out = ::CUDNN_ACTIVATION_TANH;
      return true;
  }
  return false;
}

bool ToLibrary(cudnnSoftmaxAlgorithm_t algorithm, cudnnSoftmaxMode_t mode,
               ::cudnnSoftmaxAlgorithm_t* algorithm_out,
               ::cudnnSoftmaxMode_t* mode_out) {
  if (algorithm != CUDNN_SOFTMAX_ACCURATE ||
      mode != CUDNN_SOFTMAX_MODE_CHANNEL) {
    return false;
  }
  *algorithm_out = ::CUDNN_SOFTMAX_ACCURATE;
  *mode_out = ::CUDNN_SOFTMAX_MODE_CHANNEL;
  return true;
}

// Sets the handle's activation descriptor to `mode`. NaN inputs propagate,
// as they do through the framework's own kernels.
cudnnStatus_t SetActivation(cudnnHandle_t handle, cudnnActivationMode_t mode) {
  ::cudnnActivationMode_t library_mode;
  if (handle == nullptr || !ToLibrary(mode, &library_mode)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnSetActivationDescriptor(
      handle->activation, library_mode, ::CUDNN_PROPAGATE_NAN, 0.0));
}

}  // namespace

cudnnStatus_t cudnnCreate(cudnnHandle_t* handle) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  Context* context = new (std::nothrow) Context{nullptr, nullptr};
  if (context == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  cudnnStatus_t status = FromLibrary(::cudnnCreate(&context->handle));
  if (status == CUDNN_STATUS_SUCCESS) {
    status =
        FromLibrary(::cudnnCreateActivationDescriptor(&context->activation));
    if (status != CUDNN_STATUS_SUCCESS) ::cudnnDestroy(context->handle);
  }
  if (status != CUDNN_STATUS_SUCCESS) {
    delete context;
    return status;
  }
  *handle = context;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroy(cudnnHandle_t handle) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  ::cudnnDestroyActivationDescriptor(handle->activation);
  const cudnnStatus_t status = FromLibrary(::cudnnDestroy(handle->handle));
  delete handle;
  return status;
}

cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  TensorDescriptor* created = new (std::nothrow) TensorDescriptor{nullptr};
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  const cudnnStatus_t status =
      FromLibrary(::cudnnCreateTensorDescriptor(&created->desc));
  if (status != CUDNN_STATUS_SUCCESS) {
    delete created;
    return status;
  }
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetTensor4dDescriptorEx(cudnnTensorDescriptor_t desc,
                                           cudnnDataType_t data_type, int n,
                                           int c, int h, int w, int n_stride,
                                           int c_stride, int h_stride,
                                           int w_stride) {
  ::cudnnDataType_t library_type;
  if (desc == nullptr || !ToLibrary(data_type, &library_type)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnSetTensor4dDescriptorEx(desc->desc, library_type, n,
                                                    c, h, w, n_stride, c_stride,
                                                    h_stride, w_stride));
}

cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t desc) {
  if (desc == nullptr) return CUDNN_STATUS_SUCCESS;
  const cudnnStatus_t status =
      FromLibrary(::cudnnDestroyTensorDescriptor(desc->desc));
  delete desc;
  return status;
}

cudnnStatus_t cudnnActivationForward(cudnnHandle_t handle,
                                     cudnnActivationMode_t mode,
                                     const void* alpha,
                                     const cudnnTensorDescriptor_t src_desc,
                                     const void* src_data, const void* beta,
                                     const cudnnTensorDescriptor_t dest_desc,
                                     void* dest_data) {
  if (src_desc == nullptr || dest_desc == nullptr)
    return CUDNN_STATUS_BAD_PARAM;
  const cudnnStatus_t status = SetActivation(handle, mode);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnActivationForward(
      handle->handle, handle->activation, alpha, src_desc->desc, src_data, beta,
      dest_desc->desc, dest_data));
}

cudnnStatus_t cudnnActivationBackward(
    cudnnHandle_t handle, cudnnActivationMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t src_desc, const void* src_data,
    const cudnnTensorDescriptor_t src_diff_desc, const void* src_diff_data,
    const cudnnTensorDescriptor_t dest_desc, const void* dest_data,
    const void* beta, const cudnnTensorDescriptor_t dest_diff_desc,
    void* dest_diff_data) {
  if (src_desc == nullptr || src_diff_desc == nullptr || dest_desc == nullptr ||
      dest_diff_desc == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t status = SetActivation(handle, mode);
  if (status != CUDNN_STATUS_SUCCESS) return status;
  return FromLibrary(::cudnnActivationBackward(
      handle->handle, handle->activation, alpha, src_desc->desc, src_data,
      src_diff_desc->desc, src_diff_data, dest_desc->desc, dest_data, beta,
      dest_diff_desc->desc, dest_diff_data));
}

cudnnStatus_t cudnnSoftmaxForward(cudnnHandle_t handle,
                                  cudnnSoftmaxAlgorithm_t algorithm,
                                  cudnnSoftmaxMode_t mode, const void* alpha,
                                  const cudnnTensorDescriptor_t src_desc,
                                  const void* src_data, const void* beta,
                                  const cudnnTensorDescriptor_t dest_desc,
                                  void* dest_data) {
  ::cudnnSoftmaxAlgorithm_t library_algorithm;
  ::cudnnSoftmaxMode_t library_mode;
  if (handle == nullptr || src_desc == nullptr || dest_desc == nullptr ||
      !ToLibrary(algorithm, mode, &library_algorithm, &library_mode)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnSoftmaxForward(
      handle->handle, library_algorithm, library_mode, alpha, src_desc->desc,
      src_data, beta, dest_desc->desc, dest_data));
}

cudnnStatus_t cudnnSoftmaxBackward(cudnnHandle_t handle,
                                   cudnnSoftmaxAlgorithm_t algorithm,
                                   cudnnSoftmaxMode_t mode, const void* alpha,
                                   const cudnnTensorDescriptor_t src_desc,
                                   const void* src_data,
                                   const cudnnTensorDescriptor_t src_diff_desc,
                                   const void* src_diff_data, const void* beta,
                                   const cudnnTensorDescriptor_t dest_diff_desc,
                                   void* dest_diff_data) {
  ::cudnnSoftmaxAlgorithm_t library_algorithm;
  ::cudnnSoftmaxMode_t library_mode;
  if (handle == nullptr || src_desc == nullptr || src_diff_desc == nullptr ||
      dest_diff_desc == nullptr ||
      !ToLibrary(algorithm, mode, &library_algorithm, &library_mode)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  return FromLibrary(::cudnnSoftmaxBackward(
      handle->handle, library_algorithm, library_mode, alpha, src_desc->desc,
      src_data, src_diff_desc->desc, src_diff_data, beta, dest_diff_desc->desc,
      dest_diff_data));
}

}  // namespace kessra_cudnn
