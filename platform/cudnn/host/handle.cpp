// Handles and tensor descriptors of the host build.
#include <new>

#include "kessra_cudnn/cudnn.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "kessra_host/kernel.hpp"
#include "tensor.hpp"

namespace kessra_cudnn {

// Allocates, fills in and frees the objects that handles and descriptors point to. A create call
// hands the caller a heap object, which the matching destroy call deletes, so ownership lies with
// the caller in between. The setters test all their arguments before they write a field, so a
// refused call leaves the object as it was. A descriptor setter that succeeds turns is_set on, and
// nothing here turns it off again. cudnnCreate ties a handle to the device current at that moment,
// and cudnnSetStream later measures streams against that device.
cudnnStatus_t cudnnCreate(cudnnHandle_t* handle) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // As on a real machine, a handle needs a device to live on. The failed
  // query's error is the library's business, not the caller's next check.
  int count = 0;
  int device = 0;
  // The count is asked first, and a machine that answers 0 is refused without asking for the
  // current device.
  if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0 ||
      cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return CUDNN_STATUS_NOT_INITIALIZED;
  }
  // The nothrow form turns a failed allocation into a status instead of an exception. The caller's
  // variable is written after the null test, so it keeps its old value on failure.
  Context* context = new (std::nothrow) Context{device};
  if (context == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  *handle = context;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroy(cudnnHandle_t handle) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // The pointer came by value, so the caller's copy still holds the old address and must not be
  // used or destroyed again.
  delete handle;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetStream(cudnnHandle_t handle, ::CUstream_st* stream) {
  if (handle == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // The handle's kernels run on its own device, so a stream of another
  // device, or one that is not live, can never take them. The null stream
  // is the default stream of whatever device is current at each call.
  if (stream != nullptr &&
      kessra_host::internal::stream_device(stream) != handle->device) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // A refused stream never gets here, so the handle keeps the one it had.
  handle->stream = stream;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateTensorDescriptor(cudnnTensorDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  TensorDescriptor* created = new (std::nothrow) TensorDescriptor();
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetTensor4dDescriptorEx(cudnnTensorDescriptor_t desc,
                                           cudnnDataType_t data_type, int n,
                                           int c, int h, int w, int n_stride,
                                           int c_stride, int h_stride,
                                           int w_stride) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // The LRN and pooling calls take any type that is not float for double, so a third type admitted
  // here would be read at the wrong width.
  if (data_type != CUDNN_DATA_FLOAT && data_type != CUDNN_DATA_DOUBLE) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const int dims[4] = {n, c, h, w};
  const int strides[4] = {n_stride, c_stride, h_stride, w_stride};
  for (int i = 0; i < 4; ++i) {
    // SpanBytes subtracts 1 from each extent and casts to an unsigned type, so an extent of 0
    // would wrap to a huge span. Strides count elements, not bytes: a packed 2x3x4x5 tensor has
    // strides 60, 20, 5, 1, its last element lies at 60 + 40 + 15 + 4 = 119, and as float it spans
    // 480 bytes.
    if (dims[i] <= 0 || strides[i] <= 0) return CUDNN_STATUS_BAD_PARAM;
  }
  desc->data_type = data_type;
  for (int i = 0; i < 4; ++i) {
    desc->dims[i] = dims[i];
    desc->strides[i] = strides[i];
  }
  desc->is_set = true;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyTensorDescriptor(cudnnTensorDescriptor_t desc) {
  // Deleting null does nothing, so a null descriptor gives success here, while cudnnDestroy
  // refuses a null handle.
  delete desc;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateFilterDescriptor(cudnnFilterDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  FilterDescriptor* created = new (std::nothrow) FilterDescriptor();
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetFilter4dDescriptor(cudnnFilterDescriptor_t desc,
                                         cudnnDataType_t data_type, int k,
                                         int c, int h, int w) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  if (data_type != CUDNN_DATA_FLOAT && data_type != CUDNN_DATA_DOUBLE) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // No strides are taken for a filter; just the four extents are recorded, with k in the first
  // place.
  const int dims[4] = {k, c, h, w};
  for (int i = 0; i < 4; ++i) {
    if (dims[i] <= 0) return CUDNN_STATUS_BAD_PARAM;
  }
  desc->data_type = data_type;
  for (int i = 0; i < 4; ++i) desc->dims[i] = dims[i];
  desc->is_set = true;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyFilterDescriptor(cudnnFilterDescriptor_t desc) {
  delete desc;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnCreateConvolutionDescriptor(
    cudnnConvolutionDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  ConvolutionDescriptor* created = new (std::nothrow) ConvolutionDescriptor();
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetConvolution2dDescriptor(cudnnConvolutionDescriptor_t desc,
                                              int pad_h, int pad_w, int u,
                                              int v, int upscalex, int upscaley,
                                              cudnnConvolutionMode_t mode) {
  if (desc == nullptr || pad_h < 0 || pad_w < 0 || u <= 0 || v <= 0 ||
      mode != CUDNN_CROSS_CORRELATION) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Tested after the other arguments, so a call that is wrong in both ways reports the bad
  // parameter.
  if (upscalex != 1 || upscaley != 1) return CUDNN_STATUS_NOT_SUPPORTED;
  // Index 0 is vertical and index 1 horizontal, in pad and stride alike.
  desc->pad[0] = pad_h;
  desc->pad[1] = pad_w;
  desc->stride[0] = u;
  desc->stride[1] = v;
  desc->is_set = true;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyConvolutionDescriptor(
    cudnnConvolutionDescriptor_t desc) {
  delete desc;
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace kessra_cudnn
